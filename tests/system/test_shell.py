"""The command shell, sh and ash, driven as its users drive it: -c strings,
script files, scripts on standard input and login shells.

CASES is the table of (module, script, stdout, stderr, status, peers) that
every tree runs with `sh -c SCRIPT` in a fresh folder holding the files a1,
a2, b, .hidden and dir/x. The peers column says which of these behaviours
POSIX defines the same way: True runs the case under bash --posix, mksh and
yash too and expects the same output and status from each (messages are
each shell's own); a dict names the peers that differ and why; False marks
a behaviour that is this shell's own (its messages, its limits, or where it
differs from the peers on purpose)."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import child_env
from sandbox import run_in_sandbox

PEERS = {"bash": ["bash", "--posix"], "mksh": ["mksh"], "yash": ["yash"]}

CASES = [
    ('grammar', 'if true; then echo yes; fi', 'yes\n', '', 0, True),
    ('grammar', 'if false\nthen echo no\nelif true\nthen echo elif\nelse echo else\nfi', 'elif\n', '', 0, True),
    ('grammar', 'if false; then :; fi; echo $?', '0\n', '', 0, True),
    ('grammar', 'while false; do :; done; echo $?', '0\n', '', 0, True),
    ('grammar', 'i=0; while [ $i -lt 3 ]; do i=$((i+1)); echo $i; done', '1\n2\n3\n', '', 0, True),
    ('grammar', 'i=0; until [ $i -ge 2 ]; do i=$((i+1)); echo $i; done', '1\n2\n', '', 0, True),
    ('grammar', 'for i in a \'b c\' d; do echo "[$i]"; done', '[a]\n[b c]\n[d]\n', '', 0, True),
    ('grammar', 'set -- x \'y z\'; for i; do echo "[$i]"; done', '[x]\n[y z]\n', '', 0, True),
    ('grammar', 'set -- x y; for i\ndo echo $i; done', 'x\ny\n', '', 0, True),
    ('grammar', 'for i in; do echo never; done; echo $?', '0\n', '', 0, True),
    ('grammar', 'case hello in h*o) echo match;; *) echo no;; esac', 'match\n', '', 0, True),
    ('grammar', 'case x in (x) echo paren;; esac', 'paren\n', '', 0, True),
    ('grammar', 'case abc in a|b) echo 1;; *c) echo 2;; esac', '2\n', '', 0, True),
    ('grammar', "case '*' in \\*) echo star;; *) echo other;; esac", 'star\n', '', 0, True),
    ('grammar', 'case aXb in a"X"b) echo quoted;; esac', 'quoted\n', '', 0, True),
    ('grammar', "p='a*'; case abc in $p) echo pattern-from-variable;; esac", 'pattern-from-variable\n', '', 0, True),
    ('grammar', 'case x in\n  x)\n    echo multi\n    ;;\nesac', 'multi\n', '', 0, True),
    ('grammar', 'case x in y) echo y;; esac; echo $?', '0\n', '', 0, True),
    ('grammar', 'case x in x) esac; echo empty-body', 'empty-body\n', '', 0, True),
    ('grammar', '{ echo a; echo b; } | cat', 'a\nb\n', '', 0, True),
    ('grammar', '(echo sub; exit 4); echo $?', 'sub\n4\n', '', 0, True),
    ('grammar', '(cd /; pwd); pwd >/dev/null; echo ok', '/\nok\n', '', 0, True),
    ('grammar', 'x=1; (x=2); echo $x', '1\n', '', 0, True),
    ('grammar', 'f() { echo "f:$1:$#"; }; f a b', 'f:a:2\n', '', 0, True),
    ('grammar', 'f() echo simple-body; f', 'simple-body\n', '', 0, False),
    ('grammar', 'f() { return 3; }; f; echo $?', '3\n', '', 0, True),
    ('grammar', 'f() { echo in; return; echo never; }; f; echo $?', 'in\n0\n', '', 0, True),
    ('grammar', 'cd() { echo my-cd; }; cd', 'my-cd\n', '', 0, True),
    ('grammar', 'true && echo and; false && echo no; false || echo or; echo $?', 'and\nor\n0\n', '', 0, True),
    ('grammar', '! true; echo $?; ! false; echo $?', '1\n0\n', '', 0, True),
    ('grammar', 'true | false; echo $?; false | true; echo $?', '1\n0\n', '', 0, True),
    ('grammar', 'echo a; # comment\necho b # trailing', 'a\nb\n', '', 0, True),
    ('grammar', 'echo a\\\nb', 'ab\n', '', 0, True),
    ('grammar', "echo 'a\nb'", 'a\nb\n', '', 0, True),
    ('grammar', 'for i in 1 2 3; do for j in a b; do if [ $j = b ]; then continue 2; fi; echo $i$j; done; done', '1a\n2a\n3a\n', '', 0, True),
    ('grammar', 'for i in 1 2 3; do for j in a b; do if [ $i = 2 ]; then break 2; fi; echo $i$j; done; done', '1a\n1b\n', '', 0, True),
    ('grammar', 'for i in 1 2; do break 5; done; echo $i', '1\n', '', 0, True),
    ('grammar', 'break; echo outside-loop', 'outside-loop\n', '', 0, True),
    ('grammar', "alias say='echo said'\nsay it", 'said it\n', '', 0, False),
    ('grammar', "alias a1='echo one ' a2='two'\na1 a2", 'one two\n', '', 0, False),
    ('grammar', "alias x='echo alias'\n'x' 2>/dev/null; echo $?", '127\n', '', 0, True),
    ('grammar', "alias\nalias q='a b'\nalias q; alias nosuch; echo $?", "q='a b'\n1\n", 'alias: nosuch not found\n', 0, False),
    ('grammar', 'alias u=x; unalias u; unalias u; echo $?', '1\n', 'unalias: u not found\n', 0, False),
    ('grammar', 'if=1; echo $if; echo if', '1\nif\n', '', 0, True),
    ('syntax', 'if true; then fi', '', 'sh: syntax error: "fi" unexpected\n', 2, False),
    ('syntax', 'then', '', 'sh: syntax error: "then" unexpected\n', 2, False),
    ('syntax', 'if true; then echo', '', 'sh: syntax error: end of file unexpected (expecting "fi")\n', 2, False),
    ('syntax', 'echo "unterminated', '', 'sh: syntax error: Unterminated quoted string\n', 2, False),
    ('syntax', "echo 'unterminated", '', 'sh: syntax error: Unterminated quoted string\n', 2, False),
    ('syntax', 'echo ${x', '', 'sh: syntax error: Bad substitution\n', 2, False),
    ('syntax', 'echo ${x:-a', '', "sh: syntax error: Missing '}'\n", 2, False),
    ('syntax', 'echo ${x!}', '', 'sh: syntax error: Bad substitution\n', 2, False),
    ('syntax', 'echo $((1+2)', '', "sh: syntax error: Missing '))'\n", 2, False),
    ('syntax', 'for 1 in a; do :; done', '', 'sh: syntax error: Bad for loop variable\n', 2, False),
    ('syntax', 'export() { :; }', '', 'sh: syntax error: Bad function name\n', 2, False),
    ('syntax', 'cat <<$x\nbody\n$x', '', 'sh: syntax error: Illegal eof marker for << redirection\n', 2, False),
    ('syntax', 'echo `echo a', '', 'sh: syntax error: EOF in backquote substitution\n', 2, False),
    ('syntax', '(echo a', '', 'sh: syntax error: end of file unexpected (expecting ")")\n', 2, False),
    ('syntax', 'echo a )', '', 'sh: syntax error: ")" unexpected\n', 2, False),
    ('syntax', 'case x in x) echo; esac', '\n', '', 0, False),
    ('syntax', 'while true; do', '', 'sh: syntax error: end of file unexpected\n', 2, False),
    ('syntax', 'echo 1 >', '', 'sh: syntax error: end of file unexpected (expecting word)\n', 2, False),
    ('syntax', 'a && ;', '', 'sh: syntax error: ";" unexpected\n', 2, False),
    ('syntax', 'x=1 2>&z', '', 'sh: syntax error: Bad fd number\n', 2, False),
    ('syntax', '{ }', '', 'sh: syntax error: "}" unexpected\n', 2, False),
    ('expansion', 'x=\'a  b\'; echo $x "$x"', 'a b a  b\n', '', 0, True),
    ('expansion', 'echo ${x-unset} ${x:-empty}; x=; echo ${x-unset} ${x:-empty}', 'unset empty\nempty\n', '', 0, True),
    ('expansion', 'unset x; echo ${x+set}${x:+set}.; x=; echo ${x+set}${x:+set}.', '.\nset.\n', '', 0, True),
    ('expansion', 'x=\'a b\'; for i in ${x:+"$x"}; do echo "[$i]"; done', '[a b]\n', '', 0, True),
    ('expansion', 'unset y; for i in ${y:-a b}; do echo "[$i]"; done; for i in "${y:-a b}"; do echo "[$i]"; done', '[a]\n[b]\n[a b]\n', '', 0, True),
    ('expansion', 'unset y; echo ${y=default} $y', 'default default\n', '', 0, True),
    ('expansion', 'unset y; echo ${y:?custom message}; echo never', '', 'sh: y: custom message\n', 2, False),
    ('expansion', 'unset y; echo ${y?}', '', 'sh: y: parameter not set\n', 2, False),
    ('expansion', 'y=; : ${y:?}', '', 'sh: y: parameter not set or null\n', 2, False),
    ('expansion', 'y=; echo ${y?} set-but-empty', 'set-but-empty\n', '', 0, True),
    ('expansion', 'x=/usr/local/bin; echo ${x##*/} ${x#*/} ${x%/*} ${x%%/*}.', 'bin usr/local/bin /usr/local .\n', '', 0, True),
    ('expansion', 'x=abc.tar.gz; echo ${x%.*} ${x%%.*} ${x#*.} ${x##*.}', 'abc.tar abc tar.gz gz\n', '', 0, True),
    ('expansion', 'x=aaa; echo ${x#a} ${x##a} ${x%a*} ${x#"a"*}', 'aa aa aa aa\n', '', 0, True),
    ('expansion', 'x=\'a*b\'; echo ${x#a\\*} ${x#"a*"}', 'b b\n', '', 0, True),
    ('expansion', 'x=abcabc; y=; echo "[${x#abc}][${x%abc}][${x#*}][${x##*}][${x%*}][${x%%*}][${x#x}][${y#*}][${x%"c"}][${x##a*b}]"; z="a:b*c"; echo "${z#*:}" "${z%\\**}" "${z%%[:*]*}"', '[abc][abc][abcabc][][abcabc][][abcabc][][abcab][c]\nb*c a:b a\n', '', 0, True),
    ('expansion', 'x=hello; echo ${#x} ${#} ${#y}', '5 0 0\n', '', 0, True),
    ('expansion', 'set -- a b c; echo ${#} $# ${#1}', '3 3 1\n', '', 0, True),
    ('expansion', 'set -- 1 2 3 4 5 6 7 8 9 10 11; echo ${10} ${11}', '10 11\n', '', 0, True),
    ('expansion', 'set -- 1 2 3 4 5 6 7 8 9 10 11; echo $10', '10\n', '', 0, False),
    ('expansion', 'echo $(echo sub) `echo bq`', 'sub bq\n', '', 0, True),
    ('expansion', 'echo `echo a \\`echo b\\``', 'a b\n', '', 0, True),
    ('expansion', 'echo "$(echo "inner quotes")"', 'inner quotes\n', '', 0, True),
    ('expansion', "echo $(printf 'a\\n\\n\\n')x", 'ax\n', '', 0, True),
    ('expansion', 'echo "$(printf \'a\\n\\nb\\n\\n\')"', 'a\n\nb\n', '', 0, True),
    ('expansion', 'x=$(exit 5); echo $?', '5\n', '', 0, True),
    ('expansion', '$(exit 3); echo $?', '3\n', '', 0, True),
    ('expansion', 'echo $(( 2**3 )) $(( 2**0 )) $(( 7/2 )) $(( -7/2 )) $(( -7%2 )) $(( 1<<4 )) $(( 010 )) $(( 0x10 ))', '8 1 3 -3 -1 16 8 16\n', '', 0, False),
    ('expansion', 'echo $((1?2:3)) $((0?2:3)) $((1&&0)) $((1||0)) $((!0)) $((~0)) $((5^3)) $((5&3)) $((5|3))', '2 3 0 1 1 -1 6 1 7\n', '', 0, True),
    ('expansion', 'x=3; echo $(( x++ )) $x $(( ++x )) $x $(( x-- )) $(( --x ))', '3 4 5 5 5 3\n', '', 0, True),
    ('expansion', "x='1+2'; echo $(( x*2 ))", '6\n', '', 0, {'yash': "yash takes a variable's value as a plain number only"}),
    ('expansion', 'x=10; echo $(( x += 5 )) $x $(( x -= 1 )) $(( x *= 2 )) $(( x /= 4 )) $(( x %= 4 ))', '15 15 14 28 7 3\n', '', 0, True),
    ('expansion', 'echo $(( (1+2)*3 )) $(( 1+2*3 )) $(( 2*3**2 )) $((3 > 2)) $((2 >= 3))', '9 7 18 1 0\n', '', 0, False),
    ('expansion', 'echo $(( 3 , 4 )) $(( x = 5, x * 2 ))', '4 10\n', '', 0, {'yash': 'yash has no comma operator'}),
    ('expansion', 'echo $((  )) $(( $(echo 4) + 1 ))', '0 5\n', '', 0, False),
    ('expansion', 'x=5; echo $(($x + x))', '10\n', '', 0, True),
    ('expansion', 'echo "$((1+1))" \'$((1+1))\'', '2 $((1+1))\n', '', 0, True),
    ('expansion', 'echo $(( 1/0 ))', '', 'sh: divide by zero\n', 2, False),
    ('expansion', 'echo $(( 1%0 ))', '', 'sh: divide by zero\n', 2, False),
    ('expansion', 'echo $(( 2**-1 ))', '', 'sh: exponent less than 0\n', 2, False),
    ('expansion', 'echo $(( 5=3 ))', '', 'sh: syntax error:  5=3 \n', 2, False),
    ('expansion', 'echo $((1 +))', '', 'sh: syntax error: 1 +\n', 2, False),
    ('expansion', 'echo $((1 1))', '', 'sh: syntax error: 1 1\n', 2, False),
    ('expansion', 'echo $((1 2 3 4 5 6 7 8 9))', '', 'sh: syntax error: 1 2 3 4 5 6 7 8 9\n', 2, False),
    ('expansion', 'echo $((1a 1a 1a 1a))', '', 'sh: syntax error: 1a 1a 1a 1a\n', 2, False),
    ('expansion', 'x=x+1; echo $((x))', '', 'sh: expression recursion loop detected\n', 2, False),
    ('expansion', 'unset x; echo $((x)) $((x+1))', '0 1\n', '', 0, True),
    ('expansion', 'echo $(( (-2147483647-1) / -1 )) $(( (-2147483647-1) % -1 ))', '-2147483648 0\n', '', 0, False),
    ('expansion', 'echo $(( 2147483647 + 1 )) $(( 65536 * 65536 )) $(( 1 << 31 ))', '-2147483648 0 -2147483648\n', '', 0, False),
    ('expansion', 'echo $(( 99999999999 ))', '2147483647\n', '', 0, False),
    ('expansion', 'echo $(( 2 ** 31 )) $(( -1 >> 1 ))', '-2147483648 -1\n', '', 0, False),
    ('expansion', 'echo $((1?2?3:4:5)) $((0?2?3:4:5)) $((1?0?3:4:5)) $((1?2?3?4:5:6:7)) $((1?2:3?4:5)) $((1?2?3:4+1:5))', '3 5 4 4 2 3\n', '', 0, True),
    ('expansion', 'echo $((1?2:3:4))', '', 'sh: syntax error: 1?2:3:4\n', 2, False),
    ('expansion', 'x=; echo $((x+1)); abcdefghijklmnopqrstuvwxyz_0123456789=5; echo $((abcdefghijklmnopqrstuvwxyz_0123456789*2)); : $((abcdefghijklmnopqrstuvwxyz_0123456789+=1)); echo $abcdefghijklmnopqrstuvwxyz_0123456789', '1\n10\n6\n', '', 0, True),
    ('expansion', 'echo $((1+(2*(3+(4*(5+(6*(7+(8*(9+(10*(11+12)))))))))))) $((1+2+3+4+5+6+7+8+9+10+11+12+13+14+15+16+17+18+19+20)) $((1-2*3-4*5-6*7-8*9-10*11-12*13-14*15-16*17-18*19))', '92159 210 -1229\n', '', 0, True),
    ('expansion', 'echo $((-2147483647-1)) $((-5)) $((0)) $((-0))', '-2147483648 -5 0 0\n', '', 0, True),
    ('expansion', 'x=010 y=0x1f; echo $((x)) $((y)) $((x+y))', '8 31 39\n', '', 0, {'mksh': 'mksh reads a leading 0 as decimal', 'yash': "yash does not expand a variable's value in $((x))"}),
    ('expansion', 'x=1+1; echo $((x++)) $x', '2 3\n', '', 0, {'yash': "yash takes a variable's value as a plain number only"}),
    ('expansion', 'readonly r=1; echo $((r+=1)); echo notreached', '', 'sh: r: is read only\n', 2, False),
    ('expansion', 'printf \'%s\\n\' "a\\"b" \'c\\d\' "e\\\\f" "g\\$h" "\\x"', 'a"b\nc\\d\ne\\f\ng$h\n\\x\n', '', 0, True),
    ('expansion', 'echo a\\ b \'single\'"double"unquoted', 'a b singledoubleunquoted\n', '', 0, True),
    ('expansion', 'echo "${x:-"quoted default"}"', 'quoted default\n', '', 0, True),
    ('expansion', 'x=\'*\'; echo "$x"', '*\n', '', 0, True),
    ('expansion', 'HOME=/tmp; echo ~ ~/x "~" ~nosuchuser_zz', '/tmp /tmp/x ~ ~nosuchuser_zz\n', '', 0, True),
    ('expansion', 'HOME=/tmp; x=~; y=a:~/b; echo $x $y', '/tmp a:/tmp/b\n', '', 0, True),
    ('expansion', 'HOME=\'/a b\'; for i in ~; do echo "[$i]"; done', '[/a b]\n', '', 0, True),
    ('expansion', 'x=1; x=2 true; echo $x', '1\n', '', 0, True),
    ('expansion', "echo $$ | grep -c '^[0-9][0-9]*$'; echo ${PPID:+ppid-set}", '1\nppid-set\n', '', 0, True),
    ('expansion', 'false; echo $?; true; echo $?', '1\n0\n', '', 0, True),
    ('expansion', 'sleep 0 & echo ${!:+bg-pid-set}; wait', 'bg-pid-set\n', '', 0, True),
    ('expansion', 'echo ${!-none}', 'none\n', '', 0, {'yash': 'yash gives $! as 0 before the first background job'}),
    ('expansion', 'set -f; echo $-; set +f; set -u; echo $-', 'f\nu\n', '', 0, False),
    ('expansion', 'echo "$@" | cat', '\n', '', 0, True),
    ('expansion', 'set --; echo "[$*]"; for a in "$@"; do echo never; done; echo end', '[]\nend\n', '', 0, True),
    ('expansion', 'set -- \'a b\' c; for a in "$@"; do echo "[$a]"; done; for a in $@; do echo "<$a>"; done', '[a b]\n[c]\n<a>\n<b>\n<c>\n', '', 0, True),
    ('expansion', 'set -- \'a b\' c; for a in "$*"; do echo "[$a]"; done; IFS=:; echo "$*"', '[a b c]\na b:c\n', '', 0, True),
    ('expansion', 'set -- a b; IFS=; echo "$*"', 'ab\n', '', 0, True),
    ('expansion', 'set -- \'\' b \'\'; for a in "$@"; do echo "[$a]"; done', '[]\n[b]\n[]\n', '', 0, True),
    ('expansion', 'set -- a b; for a in x"$@"y; do echo "[$a]"; done', '[xa]\n[by]\n', '', 0, True),
    ('expansion', 'unset x; set -u; echo ${x-ok} ${x:-ok2}; echo "$@" ok3', 'ok ok2\nok3\n', '', 0, True),
    ('expansion', 'set -u; echo $nosuch_var; echo never', '', 'sh: nosuch_var: parameter not set\n', 2, False),
    ('splitting', 'x=\' a b \'; for i in $x; do echo "[$i]"; done', '[a]\n[b]\n', '', 0, True),
    ('splitting', 'IFS=:; x=a:b::c:; for i in $x; do echo "[$i]"; done', '[a]\n[b]\n[]\n[c]\n', '', 0, True),
    ('splitting', 'IFS=:; x=:a; for i in $x; do echo "[$i]"; done', '[]\n[a]\n', '', 0, True),
    ('splitting', 'IFS=; x=\'a b\'; for i in $x; do echo "[$i]"; done', '[a b]\n', '', 0, True),
    ('splitting', 'IFS=\' :\'; x=\'a : b\'; for i in $x; do echo "[$i]"; done', '[a]\n[b]\n', '', 0, True),
    ('splitting', 'IFS=\' :\'; x=\'a :: b\'; for i in $x; do echo "[$i]"; done', '[a]\n[]\n[b]\n', '', 0, True),
    ('splitting', 'IFS=x; v=axbxxc; for i in $v; do echo "[$i]"; done', '[a]\n[b]\n[]\n[c]\n', '', 0, True),
    ('splitting', 'unset IFS; x=\'a\tb\nc\'; for i in $x; do echo "[$i]"; done', '[a]\n[b]\n[c]\n', '', 0, True),
    ('splitting', 'x=\'a b\'; y="$x"; for i in $y; do echo "[$i]"; done', '[a]\n[b]\n', '', 0, True),
    ('splitting', 'x=\'a b\'; for i in pre${x}post; do echo "[$i]"; done', '[prea]\n[bpost]\n', '', 0, True),
    ('splitting', 'x=\'\'; for i in $x; do echo never; done; for i in "$x"; do echo "[$i]"; done', '[]\n', '', 0, True),
    ('splitting', 'IFS=,; x=\'a,b\'; echo $x; echo "$x"', 'a b\na,b\n', '', 0, True),
    ('splitting', 'IFS=:; x=a:b; set -- $x"c:d"$x; echo $#; printf "[%s]" "$@"; echo', '3\n[a][bc:da][b]\n', '', 0, True),
    ('splitting', 'IFS=:; x=\'a*:b?:\\a\'; for i in $x; do printf "[%s]\\n" "$i"; done', '[a1]\n[a2]\n[b?]\n[\\a]\n', '', 0, True),
    ('splitting', 'IFS=\' :\'; x=\' :a: \'; for i in $x; do echo "[$i]"; done; x=\'  a  :  b  :c  \'; for i in $x; do echo "[$i]"; done', '[]\n[a]\n[a]\n[b]\n[c]\n', '', 0, True),
    ('splitting', 'IFS=-; x=\'a-"b c"-d\\-e\'; set -- $x; echo $#; printf "[%s]" "$@"; echo', '4\n[a]["b c"][d\\][e]\n', '', 0, True),
    ('splitting', 'IFS=:; x=aaaaaaaaaaaaaaaaaaaaaaaa:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb; set -- $x; echo ${#1} ${#2} $1', '24 30 aaaaaaaaaaaaaaaaaaaaaaaa\n', '', 0, True),
    ('splitting', 'set -- a b c d e; shift 2; set -- "$@" "$1"; echo "$@"; shift; echo "$#:$*"; f() { set -- x "$@"; shift 2; echo "$#:$*"; }; f 1 2 3; echo "$#:$*"', 'c d e c\n3:d e c\n2:2 3\n3:d e c\n', '', 0, True),
    ('glob', 'echo *', 'a1 a2 b dir\n', '', 0, True),
    ('glob', 'echo a*', 'a1 a2\n', '', 0, True),
    ('glob', 'echo .*', '. .. .hidden\n', '', 0, False),
    ('glob', 'echo a? [ab]* [!a]*', 'a1 a2 a1 a2 b b dir\n', '', 0, True),
    ('glob', 'echo */*', 'dir/x\n', '', 0, True),
    ('glob', "echo nomatch* 'a*' a\\*", 'nomatch* a* a*\n', '', 0, True),
    ('glob', 'echo "a*"', 'a*\n', '', 0, True),
    ('glob', 'x=\'a*\'; echo $x "$x"', 'a1 a2 a*\n', '', 0, True),
    ('glob', 'set -f; echo a*; set +f; echo a*', 'a*\na1 a2\n', '', 0, True),
    ('glob', 'echo d*/', 'dir/\n', '', 0, True),
    ('glob', 'echo ./a*', './a1 ./a2\n', '', 0, True),
    ('glob', 'echo [a', '[a\n', '', 0, True),
    ('redirection', 'echo out >/dev/null; echo $?', '0\n', '', 0, True),
    ('redirection', 'echo err 1>&2', '', 'err\n', 0, True),
    ('redirection', 'echo x 2>&1 >/dev/null', '', '', 0, True),
    ('redirection', '{ echo out; echo err >&2; } 2>&1 | cat', 'out\nerr\n', '', 0, True),
    ('redirection', 'echo one > f; echo two >> f; cat f', 'one\ntwo\n', '', 0, True),
    ('redirection', 'echo hello > f; exec 3<>f; read line <&3; echo "$line"; exec 3>&-; cat f', 'hello\nhello\n', '', 0, True),
    ('redirection', 'echo hello > f; : <> f; cat f', 'hello\n', '', 0, True),
    ('redirection', 'echo new <> g; cat g', 'new\n', '', 0, True),
    ('redirection', 'echo old > f; set -C; echo a > f; echo $?; cat f', '2\nold\n', 'sh: cannot create f: File exists\n', 0, False),
    ('redirection', 'echo old > f; set -C; echo a >| f; echo $?; cat f', '0\na\n', '', 0, True),
    ('redirection', 'set -C; echo a > /dev/null; echo $?', '0\n', '', 0, True),
    ('redirection', 'exec 9>f; echo nine >&9; exec 9>&-; cat f', 'nine\n', '', 0, True),
    ('redirection', 'cat < /nonexistent_file; echo $?', '2\n', 'sh: cannot open /nonexistent_file: no such file\n', 0, False),
    ('redirection', 'echo > /nonexistent_dir/x; echo $?', '2\n', 'sh: cannot create /nonexistent_dir/x: nonexistent directory\n', 0, False),
    ('redirection', 'exec 3>&-; echo x >&3; echo $?', '2\n', 'sh: 3: Bad file descriptor\n', 0, False),
    ('redirection', 'echo a 3>f >&3; cat f', 'a\n', '', 0, True),
    ('redirection', 'cat <<EOF\na $x_not_set b\nEOF', 'a  b\n', '', 0, True),
    ('redirection', "cat <<'EOF'\n$x literal `x` \\$\nEOF", '$x literal `x` \\$\n', '', 0, True),
    ('redirection', 'cat <<"E F"\nquoted marker $x\nE F', 'quoted marker $x\n', '', 0, True),
    ('redirection', 'cat <<-EOF\n\ttab stripped\n\t\tmore\n\tEOF', 'tab stripped\nmore\n', '', 0, True),
    ('redirection', 'x=1; cat <<EOF\nx=$x $(echo sub) $((1+1)) \\$x "q" \'q\' \\\\ \\a\nEOF', 'x=1 sub 2 $x "q" \'q\' \\ \\a\n', '', 0, True),
    ('redirection', 'cat <<EOF; echo after\nbody\nEOF', 'body\nafter\n', '', 0, True),
    ('redirection', 'cat <<A; cat <<B\none\nA\ntwo\nB', 'one\ntwo\n', '', 0, True),
    ('redirection', 'f() { cat <<EOF\nin function $1\nEOF\n}; f x; f y', 'in function x\nin function y\n', '', 0, True),
    ('redirection', 'cat <<EOF\nunterminated body', 'unterminated body', '', 0, False),
    ('redirection', 'cat <<EOF\n${x=5} $((1+1))\nEOF\necho "[$x]"', '5 2\n[5]\n', '', 0, {'bash': 'bash expands the here-document in a subshell'}),
    ('redirection', 'x=$(printf "%05000d" 0); cat <<EOF | wc -c\n$x$x\nEOF', '10001\n', '', 0, True),
    ('redirection', 'x=$(cat <<EOF\ninside substitution\nEOF\n); echo "$x"', 'inside substitution\n', '', 0, True),
    ('redirection', 'i=0; while [ $i -lt 3 ]; do i=$((i+1)); echo $i; done > f; cat f', '1\n2\n3\n', '', 0, True),
    ('redirection', 'if true; then echo in-if; fi > f; cat f', 'in-if\n', '', 0, True),
    ('redirection', '(echo sub) > f; cat f', 'sub\n', '', 0, True),
    ('redirection', 'echo 1 >f; echo 2 >f; cat f', '2\n', '', 0, True),
    ('redirection', 'echo x 10>/dev/null', '', '', 0, False),
    ('redirection', 'cat 2>/dev/null <nonexistent; echo $?', '2\n', '', 0, False),
    ('redirection', 'exec 3>&1 >f; echo redirected-for-good; exec >&3 3>&-; cat f', 'redirected-for-good\n', '', 0, True),
    ('redirection', 'x=f; echo indirect > $x; cat f', 'indirect\n', '', 0, True),
    ('redirection', 'echo a > "$nosuch"; echo $?', '2\n', 'sh: cannot create : nonexistent directory\n', 0, False),
    ('redirection', 'fd=1; echo dup >&$fd', 'dup\n', '', 0, True),
    ('status', 'nosuchcommand_x; echo $?', '127\n', 'sh: nosuchcommand_x: not found\n', 0, False),
    ('status', '/nonexistent/cmd; echo $?', '127\n', 'sh: /nonexistent/cmd: not found\n', 0, False),
    ('status', '/tmp; echo $?', '126\n', 'sh: /tmp: Permission denied\n', 0, False),
    ('status', 'echo a | nosuchcmd_x | cat; echo $?', '0\n', 'sh: nosuchcmd_x: not found\n', 0, False),
    ('status', 'exit 7', '', '', 7, True),
    ('status', 'exit 300', '', '', 44, True),
    ('status', 'false; exit', '', '', 1, True),
    ('status', '(exit 9) & wait $!; echo $?', '9\n', '', 0, True),
    ('status', 'wait 12345; echo $?', '127\n', '', 0, True),
    ('status', 'sh_kill() { /bin/kill -TERM $$; }; sh_kill; echo never', '', '', -15, {'mksh': 'mksh exits with 143 instead of dying of the signal'}),
    ('status', '/bin/sleep 5 & p=$!; /bin/kill -KILL $p; wait $p; echo $?', '137\n', '', 0, {'yash': 'yash reports a death by signal n as 384+n'}),
    ('status', 'exit abc', '', 'sh: exit: line 1: Illegal number: abc\n', 2, False),
    ('status', 'exit 99999999999', '', 'sh: exit: line 1: Illegal number: 99999999999\n', 2, False),
    ('builtins', 'readonly r=1; r=2; echo notreached', '', 'sh: r: is read only\n', 2, False),
    ('builtins', 'readonly r=1; unset r; echo $?; echo $r', '1\n1\n', '', 0, True),
    ('builtins', 'readonly r=1; r=2 true; echo notreached', '', 'sh: r: is read only\n', 2, False),
    ('builtins', 'shift 5', '', "sh: shift: line 1: can't shift that many\n", 2, False),
    ('builtins', 'set -- a b c; shift 2; echo $@ $#', 'c 1\n', '', 0, True),
    ('builtins', 'set -- a b c; shift; echo $1 $#; shift 0; echo $#', 'b 2\n2\n', '', 0, True),
    ('builtins', 'break abc', '', 'sh: break: line 1: Illegal number: abc\n', 2, False),
    ('builtins', 'for i in 1; do break 0; done', '', 'sh: break: line 1: Illegal number: 0\n', 2, False),
    ('builtins', 'set -o nosuchopt; echo never', '', 'sh: set: line 1: illegal option -o nosuchopt\n', 2, False),
    ('builtins', 'set -Q', '', 'sh: set: line 1: illegal option -Q\n', 2, False),
    ('builtins', 'set -o | head -2; set +o | tail -1', 'Current option settings\nerrexit         off\nvi              off\n', '', 0, False),
    ('builtins', "set -o vi; set -o | grep '^vi '", 'vi              off\n', '', 0, False),
    ('builtins', 'set -- a b; set -; echo $#; set --; echo $#', '2\n0\n', '', 0, {'yash': 'yash takes a lone - as an operand'}),
    ('builtins', 'set -x a; echo $1', 'a\n', '+ echo a\n', 0, False),
    ('builtins', "eval 'echo a; echo b'; eval 'x=5'; echo $x", 'a\nb\n5\n', '', 0, True),
    ('builtins', "false; eval ''; echo $?", '0\n', '', 0, True),
    ('builtins', "eval 'exit 4'; echo never", '', '', 4, True),
    ('builtins', 'f() { local v=inner; echo $v; }; v=outer; f; echo $v', 'inner\nouter\n', '', 0, False),
    ('builtins', 'f() { local v; v=in; unset v; echo ${v-unset-in}; }; v=out; f; echo $v', 'unset-in\nout\n', '', 0, False),
    ('builtins', 'f() { local -; set -f; echo $-; }; f; echo $-', 'f\n\n', '', 0, False),
    ('builtins', 'f() { echo $x; }; x=5 f; echo $x', '5\n5\n', '', 0, False),
    ('builtins', "x=1 export x; env | grep '^x='", 'x=1\n', '', 0, True),
    ('builtins', "export e1=1; env | grep '^e1='; export -p | grep ' e1='", "e1=1\nexport e1='1'\n", '', 0, False),
    ('builtins', "export u1; export -p | grep ' u1'", 'export u1\n', '', 0, False),
    ('builtins', 'x="it\'s"; set | grep \'^x=\'', 'x=\'it\'"\'"\'s\'\n', '', 0, False),
    ('builtins', "x=1; readonly x; readonly -p | grep ' x='", "readonly x='1'\n", '', 0, False),
    ('builtins', 'x=5; unset x; echo ${x-gone}', 'gone\n', '', 0, True),
    ('builtins', 'f() { echo f; }; unset -f f; f 2>/dev/null; echo $?', '127\n', '', 0, True),
    ('builtins', 'unset -v nosuch; echo $?', '0\n', '', 0, True),
    ('builtins', 'type cd; type export; type if; type nosuchcmd_zz; echo $?', 'cd is a shell builtin\nexport is a special shell builtin\nif is a shell keyword\nnosuchcmd_zz: not found\n127\n', '', 0, False),
    ('builtins', 'type -p cd', 'cd\n', '', 0, False),
    ('builtins', 'f() { :; }; type f', 'f is a shell function\n', '', 0, False),
    ('builtins', 'command -v cd; command -v if; command -v nosuch_zz; echo $?', 'cd\nif\n127\n', '', 0, False),
    ('builtins', 'command echo via-command; command -p true; echo $?', 'via-command\n0\n', '', 0, True),
    ('builtins', 'f() { echo func; }; command f 2>/dev/null; echo $?', '127\n', '', 0, False),
    ('builtins', 'cd /tmp; pwd; cd /; pwd; cd - ; echo $OLDPWD', '/tmp\n/\n/tmp\n/\n', '', 0, True),
    ('builtins', 'cd /nonexistent_dir; echo $?', '2\n', "sh: cd: line 1: can't cd to /nonexistent_dir\n", 0, False),
    ('builtins', 'cd /tmp && cd .. && pwd && echo $PWD', '/\n/\n', '', 0, True),
    ('builtins', 'cd /; cd tmp/..; pwd', '/\n', '', 0, True),
    ('builtins', 'umask 022; umask; umask -S; umask 0077; umask', '0022\nu=rwx,g=rx,o=rx\n0077\n', '', 0, False),
    ('builtins', 'umask 089', '', 'sh: umask: line 1: Illegal number: 089\n', 2, False),
    # a mask of any number of octal digits is taken, the kernel keeps its low nine bits
    ('builtins', 'umask 77777; echo $?; umask; umask 10022; umask; umask 00000000027; umask', '0\n0777\n0022\n0027\n', '', 0,
     {'bash': 'bash refuses a mask above 07777', 'mksh': 'mksh prints the mask with three digits'}),
    ('builtins', 'umask g-w; umask; umask u=rwx,go=; umask', '0022\n0077\n', '', 0, False),
    ('builtins', 'umask z=q', '', 'sh: umask: line 1: illegal mode: z=q\n', 2, False),
    ('builtins', 'let x=1+2; echo $x; let 0; echo $?; let 1 2; echo $?', '3\n1\n0\n', '', 0, False),
    ('builtins', 'let', '', 'sh: let: line 1: expression expected\n', 2, False),
    ('builtins', 'times >/dev/null; echo $?', '0\n', '', 0, True),
    ('builtins', 'ulimit -f 1000; ulimit -f', '1000\n', '', 0, False),
    ('builtins', 'ulimit -f 8388608', '', 'sh: ulimit: line 1: bad number\n', 2, False),
    ('builtins', 'ulimit -f 12a', '', 'sh: ulimit: line 1: bad number\n', 2, False),
    ('builtins', 'ulimit -f 1 2', '', 'sh: ulimit: line 1: too many arguments\n', 2, False),
    ('builtins', 'ulimit -a | wc -l', '11\n', '', 0, False),
    ('builtins', 'help | head -4', '\nBuilt-in commands:\n-------------------\n\t. : alias bg break cd chdir command continue eval exec exit export\n', '', 0, False),
    ('builtins', 'hash -r; hash cat; hash | grep -c /cat', '1\n', '', 0, False),
    ('builtins', 'hash nosuch_zz; echo $?', '1\n', 'sh: hash: line 1: nosuch_zz: not found\n', 0, False),
    ('builtins', 'jobs; echo $?', '0\n', '', 0, False),
    ('builtins', 'fg', '', 'sh: fg: line 1: No current job\n', 2, False),
    ('builtins', 'fg %1', '', 'sh: fg: line 1: No such job: %1\n', 2, False),
    ('.', "echo 'echo sourced $1' > s; . ./s arg; echo $?", 'sourced arg\n0\n', '', 0, True),
    ('.', "echo 'return 3; echo never' > s; . ./s; echo $?", '3\n', '', 0, False),
    ('.', '. ./nonexistent_file_zz; echo never', '', "sh: .: line 1: can't open ./nonexistent_file_zz\n", 2, False),
    ('.', "echo 'x=via-path' > s; PATH=.; . s; PATH=/usr/bin:/bin; echo $x", 'via-path\n', '', 0, False),
    ('.', 'x=1 . /dev/null; echo $x', '1\n', '', 0, False),
    ('traps', "trap 'echo exiting' EXIT; echo body", 'body\nexiting\n', '', 0, True),
    ('traps', "trap 'echo exiting' EXIT; exit 3", 'exiting\n', '', 3, True),
    ('traps', "trap 'echo exiting' 0; false", 'exiting\n', '', 1, True),
    ('traps', "trap 'echo exiting; exit 5' EXIT; exit 3", 'exiting\n', '', 5, True),
    ('traps', "trap 'echo trapped' USR1; /bin/kill -USR1 $$; echo after", 'trapped\nafter\n', '', 0, True),
    ('traps', "trap '' USR1; /bin/kill -USR1 $$; echo ignored", 'ignored\n', '', 0, True),
    ('traps', "trap 'echo x' INT; trap; trap - INT; trap", "trap -- 'echo x' INT\n", '', 0, False),
    ('traps', "trap '' USR1; bash -c 'kill -USR1 $$; echo child-survived'; echo $?", 'child-survived\n0\n', '', 0, True),
    ('traps', "trap 'echo caught' USR1; bash -c 'kill -USR1 $$; echo never'; echo $?", '138\n', 'User defined signal 1\n', 0, {'yash': 'yash reports a death by signal n as 384+n'}),
    ('builtins', "cd /; CDPATH=/nonexistent:/usr; cd bin; pwd; CDPATH=; cd /; cd usr; pwd", '/usr/bin\n/usr/bin\n/usr\n', '', 0, True),
    ('status', "x=1 /usr/bin/env | grep '^x='; echo ${x-unset}", 'x=1\nunset\n', '', 0, True),
    ('traps', "trap 'echo x' 200", '', 'sh: trap: line 1: 200: bad trap\n', 2, False),
    ('traps', "trap 'echo x' NOSUCHSIG", '', 'sh: trap: line 1: NOSUCHSIG: bad trap\n', 2, False),
    ('traps', "trap 'echo a' 0; trap - EXIT; echo no-trap", 'no-trap\n', '', 0, True),
    ('traps', "trap 'echo child' USR1; (trap) ; echo parent", 'parent\n', '', 0, False),
    ('traps', "trap '' USR1; sh_child() { /bin/kill -USR1 $$; }; (/bin/kill -USR1 $BASHPID 2>/dev/null; echo sub); echo parent", 'sub\nparent\n', '', 0, False),
    ('traps', 'trap \'echo term\' TERM; sleep 2 & pid=$!; /bin/kill -TERM $$; wait $pid; echo "wait=$?"', 'term\nwait=0\n', '', 0, False),
    ('traps', "trap 'echo usr1' USR1; (sleep 0.2; /bin/kill -USR1 $$) & wait; echo done", 'usr1\ndone\n', '', 0, True),
    ('jobs', 'sleep 0.1 & wait $!; echo $?', '0\n', '', 0, True),
    ('jobs', '(exit 3) & (exit 4) & wait; echo $?', '0\n', '', 0, True),
    ('jobs', '(sleep 0.1; exit 6) & p=$!; wait $p; echo $?', '6\n', '', 0, True),
    ('jobs', 'echo a & wait; echo b', 'a\nb\n', '', 0, True),
    ('jobs', '/bin/sleep 5 & p=$!; /bin/kill $p; wait $p; echo $?', '143\n', '', 0, {'yash': 'yash reports a death by signal n as 384+n'}),
    ('jobs', 'sleep 0.1 & jobs -p > f; grep -c . f', '1\n', '', 0, False),
    ('jobs', 'wait %1', '', 'sh: wait: line 1: No such job: %1\n', 2, False),
    ('getopts', 'f() { while getopts ab:c opt; do echo "$opt ${OPTARG-unset}"; done; echo $OPTIND; }; f -a -b x -c rest', 'a \nb x\nc \n5\n', '', 0, False),
    ('getopts', 'f() { while getopts ab:c opt; do echo "$opt"; done; echo "$OPTARG $OPTIND"; }; f -a -b x -c rest', 'a\nb\nc\n 5\n', '', 0, True),
    ('getopts', 'f() { while getopts ab: opt; do echo "$opt"; done; echo $OPTIND; }; f -ab val', 'a\nb\n3\n', '', 0, True),
    ('getopts', 'f() { while getopts ab: opt; do echo "$opt ${OPTARG-unset}"; done; }; f -c', '? unset\n', 'Illegal option -c\n', 0, False),
    ('getopts', 'f() { while getopts :ab: opt; do echo "$opt ${OPTARG-unset}"; done; }; f -c -b', '? c\n: b\n', '', 0, True),
    ('getopts', 'f() { while getopts ab: opt; do echo "$opt"; done; }; f -b', '?\n', 'No arg for -b option\n', 0, False),
    ('getopts', 'while getopts a o -a -- -b; do echo "$o"; done; echo $OPTIND', 'a\n3\n', '', 0, True),
    ('getopts', 'getopts a', '', 'sh: getopts: line 1: usage: getopts optstring var [arg]\n', 2, False),
    ('getopts', 'set -- -a; getopts a o; echo $o $OPTIND; OPTIND=1; getopts a o; echo $o $?', 'a 2\na 0\n', '', 0, {'yash': 'yash shows OPTIND with the position inside the argument'}),
    ('read', 'printf \'one two three\\n\' | { read a b; echo "$a|$b"; }', 'one|two three\n', '', 0, True),
    ('read', 'printf \'  one  two  \\n\' | { read a; echo "[$a]"; }', '[one  two]\n', '', 0, True),
    ('read', 'printf \'  one  two three  \\n\' | { read a b; echo "[$a][$b]"; }', '[one][two three]\n', '', 0, True),
    ('read', 'printf \'a\\\\b\\n\' | { read x; echo "$x"; }', 'ab\n', '', 0, True),
    ('read', 'printf \'a\\\\b\\n\' | { read -r x; echo "$x"; }', 'a\\b\n', '', 0, {'mksh': 'the built-in printf turns \\\\b into a backspace', 'yash': 'the built-in printf turns \\\\b into a backspace'}),
    ('read', 'printf \'a\\\\\\nb\\n\' | { read x; echo "$x"; }', 'ab\n', '', 0, True),
    ('read', 'printf \'a:b:c\\n\' | { IFS=: read x y; echo "$x|$y"; }', 'a|b:c\n', '', 0, True),
    ('read', 'printf \'a b\\n\' | { read x y z; echo "[$x][$y][$z]"; }', '[a][b][]\n', '', 0, True),
    ('read', 'read x </dev/null; echo $? "[$x]"', '1 []\n', '', 0, True),
    ('read', 'printf \'no newline\' | { read x; echo $? "$x"; }', '1 no newline\n', '', 0, True),
    ('read', 'printf \'l1\\nl2\\n\' | while read l; do echo "got $l"; done', 'got l1\ngot l2\n', '', 0, True),
    ('read', 'read', '', 'sh: read: line 1: arg count\n', 2, False),
    ('read', "printf 'l1 a\\nl2 b\\nl3 c\\n' > f; { read a; cat; } < f; { read -r x y; read z; echo \"[$x|$y|$z]\"; cat; } < f", 'l2 b\nl3 c\n[l1|a|l2 b]\nl3 c\n', '', 0, True),
    ('read', "i=0; while read l; do i=$((i+1)); done < /dev/null; seq 1 300 > f; while read l; do i=$((i+l)); done < f; echo $i", '45150\n', '', 0, True),
    ('read', 'printf \'a b\\n\' | { IFS= read x; echo "[$x]"; }', '[a b]\n', '', 0, True),
    ('read', 'printf \'a\\\\ \\n\' | { read x; echo "[$x]"; }', '[a ]\n', '', 0, {'mksh': 'mksh drops an escaped blank at the end of the line'}),
    ('read', 'printf \'a \\\\  \\n\' | { read x; echo "[$x]"; }', '[a  ]\n', '', 0, {'bash': 'bash drops the escaped blank with the blanks around it', 'mksh': 'mksh drops an escaped blank at the end of the line'}),
    ('read', 'printf \'a:b:\\n\' | { IFS=: read x y; echo "[$x][$y]"; }; printf \'x:y z:w\\n\' | { IFS=\': \' read a b c; echo "[$a][$b][$c]"; }', '[a][b]\n[x][y][z:w]\n', '', 0, True),
    ('read', 'printf \'  a\\\\ b  c  \\n\' | { read x y; echo "[$x][$y]"; }; printf \'a\\\\\\nb c\\nnext\\n\' > f; { read x y; read z; echo "[$x][$y][$z]"; } < f', '[a b][c]\n[ab][c][next]\n', '', 0, True),
    ('options', 'set -e; false; echo notreached', '', '', 1, True),
    ('options', 'set -e; false || true; echo survived', 'survived\n', '', 0, True),
    ('options', 'set -e; if false; then :; fi; echo survived', 'survived\n', '', 0, True),
    ('options', 'set -e; ! true; echo survived', 'survived\n', '', 0, True),
    ('options', 'set -e; false && true; echo survived', 'survived\n', '', 0, True),
    ('options', 'set -e; (false); echo notreached', 'notreached\n', '', 0, False),
    ('options', 'set -e; f() { false; echo in-f; }; f; echo notreached', '', '', 1, False),
    ('options', 'set -x; echo traced; x=1', 'traced\n', '+ echo traced\n+ x=1\n', 0, False),
    ('options', 'set -x; echo a 2>/dev/null', 'a\n', '+ echo a\n', 0, False),
    ('options', "PS4='>> '; set -x; : arg", '', '>> : arg\n', 0, False),
    ('options', 'set -n\necho not-run', '', '', 0, True),
    ('options', 'set -n; echo same-line-runs', 'same-line-runs\n', '', 0, False),
    ('options', 'set -f; echo /*', '/*\n', '', 0, True),
    ('options', "set -a; v=exported; env | grep '^v='", 'v=exported\n', '', 0, True),
    ('options', 'set -v; echo verbose', 'verbose\n', '', 0, False),
    ('options', 'set -o errexit; set -o | grep errexit', 'errexit         on\n', '', 0, False),
    ('options', 'set -u; unset x; echo ${x:-default-ok}', 'default-ok\n', '', 0, True),
    ('options', 'echo $- | grep -c i', '0\n', '', 1, False),
    # the here-document is expanded by the shell: a failure fails the command
    ('expansion', 'cat <<EOF\n${x?oops}\nEOF\necho $?', '2\n', 'sh: x: oops\n', 0, False),
    ('expansion', 'set | grep ^LINENO=', "LINENO='1'\n", '', 0, False),
    # a bad name is named as given, all of it up to the "="
    ('builtins', 'export a-b=1', '', 'sh: export: line 1: a-b: bad variable name\n', 2, False),
    ('builtins', "readonly 'a b'", '', 'sh: readonly: line 1: a b: bad variable name\n', 2, False),
    ('builtins', 'f() { local -x; }; f', '', 'sh: local: line 1: -x: bad variable name\n', 2, False),
    ('builtins', 'getopts a 1v', '', 'sh: getopts: line 1: 1v: bad variable name\n', 2, False),
    # unset leaves a variable that has no value as it is, exported or not
    ('builtins', 'export y; unset y; echo $?; export -p | grep " y"', '0\nexport y\n', '', 0, False),
    ('builtins', 'export MAIL; unset MAIL; export -p | grep MAIL', 'export MAIL\n', '', 0, False),
    ('builtins', 'export z=1; unset z; export -p | grep -c " z"; unset PATH; alias p="${PATH-gone}"; alias p',
     "0\np='gone'\n", '', 0, False),
    # what the built-ins print, byte for byte
    ('builtins', 'help', '\nBuilt-in commands:\n-------------------\n\t. : alias bg break cd chdir command continue eval exec exit export\n\tfalse fg getopts hash help jobs kill let local pwd read readonly\n\treturn set shift source times trap true type ulimit umask unalias\n\tunset wait\n\n', '', 0, False),
    ('builtins', "alias ll='ls -l'; type ll; command -v ll; command -V ll",
     "ll is an alias for ls -l\nalias ll='ls -l'\nll is an alias for ls -l\n", '', 0, False),
    ('builtins', 'command -V nosuch_zz; echo $?; command -v nosuch_zz; echo $?', 'nosuch_zz: not found\n127\n127\n', '', 0, False),
    ('builtins', 'hash cat; cd /; hash', '/usr/bin/cat*\n', '', 0, False),
    ('builtins', 'times | sed "s/[0-9]/N/g"', 'NmN.NNNs NmN.NNNs\nNmN.NNNs NmN.NNNs\n', '', 0, False),
    ('builtins', 'ulimit -a | cut -c1-21',
     'time(seconds)        \nfile(blocks)         \ndata(kb)             \nstack(kb)            \n'
     'coredump(blocks)     \nmemory(kb)           \nlocked memory(kb)    \nprocess              \n'
     'nofiles              \nvmemory(kb)          \nlocks                \n', '', 0, False),
    ('builtins', 'ulimit -c 0; ulimit -Sc; ulimit -Hc', '0\n0\n', '', 0, False),
    ('builtins', 'ulimit -H -c 0; ulimit -S -c 10; echo $?', '2\n', 'sh: ulimit: line 1: error setting limit (Invalid argument)\n', 0, False),
    ('builtins', 'read -p', '', 'sh: read: line 1: no arg for -p option\n', 2, False),
    ('builtins', 'ab=1 a=2 a_b=3 B=4; set | grep -e "^a" -e "^B="', "B='4'\na='2'\na_b='3'\nab='1'\n", '', 0, False),
    ('builtins', 'set -- -a -b x -c; while getopts ab: o; do echo "$o ${OPTARG-unset}"; done; echo $?',
     'a \nb x\n? unset\n0\n', 'Illegal option -c\n', 0, False),
    ('builtins', 'set -- -b; getopts b: o; echo "$? $o ${OPTARG-unset}"; set -- -b; OPTIND=1; getopts :b: o; echo "$o $OPTARG"',
     '0 ? unset\n: b\n', 'No arg for -b option\n', 0, False),
    # arithmetic: every assigning operator, 32-bit wrap-around, shifts by the low five bits
    ('arith', 'echo $((x=3, x+=2, x*=3, x-=1, x/=2, x%=4, x<<=3, x>>=1, x|=1, x&=5, x^=7)) $x', '2 2\n', '', 0,
     {'yash': 'yash has no comma operator'}),
    ('arith', 'echo $((2147483647+1)) $((0x7fffffff + 0x7fffffff)) $((1<<33)) $((8>>-1)) $((2**32)) $((99999999999))',
     '-2147483648 -2 2 0 0 2147483647\n', '', 0, False),
    ('arith', 'x=3; echo $((x--)) $((--x)) $x; echo $((a++ + ++a)) $a; echo $(( 1 ? 2 : 0 ? 3 : 4 )) $(( 0 ? 2 : 0 ? 3 : 4 ))',
     '3 1 1\n2 2\n2 4\n', '', 0, True),
    # getopts: a position beyond the operands starts again; "--" can be an option's argument
    ('getopts', 'OPTIND=5; getopts a o -a; echo "$? $o $OPTIND"', '0 a 2\n', '', 0, False),
    ("getopts", "getopts 'a:' o -a --; echo \"$? $o $OPTARG $OPTIND\"; OPTIND=1; getopts a o -- -a; echo \"$? $o $OPTIND\"",
     '0 a -- 3\n1 ? 2\n', '', 0, True),
    # unset: the last of -f and -v counts
    ('builtins', 'f() { echo F; }; f=1; unset -vf f; f; echo "$? ${f-gone}"; unset -fv f; echo ${f-gone}',
     '127 1\ngone\n', 'sh: f: not found\n', 0, False),
    # a subshell keeps the traps that ignore a signal and drops the others
    ('traps', "trap '' USR1; trap 'echo x' USR2; (trap); echo \"[$(trap)]\"",
     "trap -- '' USR1\n[trap -- '' USR1]\n", '', 0, False),
    # . with operands gives the parameters back afterwards, whatever the file set
    ('.', "echo 'set -- x y; echo $#' > s; set -- p; . ./s a; echo \"$@\"; . ./s; echo \"$@\"",
     '2\np\n2\nx y\n', '', 0, {'bash': 'bash keeps the parameters the file set'}),
    # the prefix assignments of . stay after the command's own words are gone
    ('builtins', 'X=kept . /dev/null; for i in 1 2 3 4 5 6 7 8; do y=$i$i$i$i$i$i$i$i; done; echo $X',
     'kept\n', '', 0, False),
]


def make_fixture(folder):
    for name in ("a1", "a2", "b", ".hidden"):
        (folder / name).write_text("")
    (folder / "dir").mkdir()
    (folder / "dir" / "x").write_text("")


def shell_env(home, extra=None):
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env = child_env(env)
    for key in list(env):
        if key not in ("PATH", "HOME", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            del env[key]
    env.update(extra or {})
    return env


def run_shell(argv, *, input=None, cwd=None, env=None, timeout=60):
    return subprocess.run([str(a) for a in argv], input=input, capture_output=True, cwd=cwd,
                          env=env, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)


def sh(tree, *args, **kw):
    return run_shell([tree.kaltrop, "sh", *args], **kw)


def case_id(case):
    module, script = case[0], case[1]
    return f"{module}:{script[:40]}"


def check_case(tree, tmp_path, case):
    """Runs a table case under our shell: stdout, stderr and status."""
    _, script, stdout, stderr, status, _ = case
    make_fixture(tmp_path)
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (stdout, stderr, status)


def peer_cases(cases):
    return [(peer, c) for c in cases if c[5] is not False for peer in PEERS]


def check_case_under_peer(peer, tmp_path, case):
    """Runs a table case under a peer: stdout and status (their messages differ)."""
    _, script, stdout, _, status, peers = case
    if isinstance(peers, dict) and peer in peers:
        pytest.skip(peers[peer])
    argv = PEERS[peer]
    if not shutil.which(argv[0]):
        pytest.skip(f"{argv[0]} is not installed")
    make_fixture(tmp_path)
    r = run_shell([*argv, "-c", script], cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout.decode(), r.returncode) == (stdout, status)


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_case(tree, tmp_path, case):
    check_case(tree, tmp_path, case)


PEER_CASES = peer_cases(CASES)


@pytest.mark.parametrize("peer,case", PEER_CASES,
                         ids=[f"{p}-{case_id(c)}" for p, c in PEER_CASES])
def test_case_under_peer(peer, tmp_path, case):
    check_case_under_peer(peer, tmp_path, case)


# ---------------------------------------------------------------- scripts

def test_script_file_operands_and_messages(tree, tmp_path):
    script = tmp_path / "job.sh"
    script.write_text('echo "$0 $1 $#"\nnosuch_cmd_zz\ncd /nonexistent_zz\n'
                      'echo $((1/0))\necho never\n')
    r = sh(tree, script, "a", "b", cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stdout.decode() == f"{script} a 2\n"
    assert r.stderr.decode() == (f"{script}: line 2: nosuch_cmd_zz: not found\n"
                                 f"{script}: cd: line 3: can't cd to /nonexistent_zz\n"
                                 f"{script}: line 4: divide by zero\n")
    assert r.returncode == 2


def test_script_syntax_error_names_its_line(tree, tmp_path):
    script = tmp_path / "bad.sh"
    script.write_text("echo first\nif true; then\n  echo inside\n")
    r = sh(tree, script, cwd=tmp_path, env=shell_env(tmp_path))
    # Commands run as they are read: the first one ran.
    assert r.stdout == b"first\n"
    assert r.stderr.decode() == f'{script}: line 4: syntax error: end of file unexpected (expecting "fi")\n'
    assert r.returncode == 2


def test_script_that_cannot_be_opened(tree, tmp_path):
    r = sh(tree, tmp_path / "missing.sh", cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stderr.decode(), r.returncode) == (f"sh: can't open {tmp_path}/missing.sh\n", 2)


def test_dash_c_without_command(tree, tmp_path):
    r = sh(tree, "-c", cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"sh: -c requires an argument\n", 2)


def test_dash_c_names_zero_and_parameters(tree, tmp_path):
    r = sh(tree, "-c", 'echo "$0|$1|$2|$#"', "name", "x", "y z", cwd=tmp_path,
           env=shell_env(tmp_path))
    assert r.stdout == b"name|x|y z|2\n"
    r = sh(tree, "-c", "nosuch_zz", "name", cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stderr == b"name: line 1: nosuch_zz: not found\n" and r.returncode == 127


def test_script_without_interpreter_line_runs_through_bin_sh(tree, tmp_path):
    (tmp_path / "plain").write_text("echo plain $1\n")
    (tmp_path / "plain").chmod(0o755)
    (tmp_path / "noexec").write_text("echo never\n")
    r = sh(tree, "-c", "./plain arg; echo $?; ./noexec; echo $?; ./missing; echo $?",
           cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stdout == b"plain arg\n0\n126\n127\n"


def test_command_found_only_as_directory_is_126(tree, tmp_path):
    (tmp_path / "bin" / "tool").mkdir(parents=True)
    r = sh(tree, "-c", "tool; echo $?", cwd=tmp_path,
           env=shell_env(tmp_path, {"PATH": f"{tmp_path}/bin:/usr/bin:/bin"}))
    assert r.stdout == b"126\n"
    assert r.stderr == b"sh: tool: Permission denied\n"


@pytest.mark.parametrize("how", ["pipe", "file"])
def test_script_on_standard_input_leaves_the_rest_to_its_commands(tree, tmp_path, how):
    # A command that reads standard input gets the lines after it, as in
    # every shell; nothing the script still needs is read ahead and lost.
    script = ("read x\nthis line is data\necho \"got [$x]\"\nhead -n 1\nhead data\n"
              "echo end\n")
    if how == "pipe":
        r = sh(tree, input=script.encode(), cwd=tmp_path, env=shell_env(tmp_path))
        assert r.stdout == b"got [this line is data]\nhead data\n"
    else:
        path = tmp_path / "in.sh"
        path.write_text(script)
        with open(path, "rb") as f:
            r = subprocess.run([tree.kaltrop, "sh"], stdin=f, capture_output=True, cwd=tmp_path,
                               env=shell_env(tmp_path), timeout=60)
        assert r.stdout == b"got [this line is data]\nhead data\nend\n"
    assert r.returncode == 0


def test_script_on_standard_input_with_nul_bytes(tree, tmp_path):
    r = sh(tree, input=b"ec\0ho a\0b\n", cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stdout == b"ab\n"


def test_non_blocking_standard_input_is_made_blocking(tree, tmp_path):
    # Another program left the pipe non-blocking: the shell says so once,
    # clears the flag on the shared open file and goes on reading.
    import fcntl
    r, w = os.pipe()
    fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        p = subprocess.Popen([tree.kaltrop, "sh"], stdin=r, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=tmp_path, env=shell_env(tmp_path))
        deadline = time.monotonic() + 30
        while fcntl.fcntl(r, fcntl.F_GETFL) & os.O_NONBLOCK:
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.01)
        os.write(w, b"echo read on\n")
    finally:
        os.close(w)
        os.close(r)
    out, err = p.communicate(timeout=60)
    assert (out, err, p.returncode) == (b"read on\n", b"sh: turning off NDELAY mode\n", 0)


@pytest.mark.parametrize("script,err", [
    (". /dev/null", "sh: .: line 1: out of file descriptors\n"),
    (". /nonexistent/f", "sh: .: line 1: can't open /nonexistent/f\n"),
])
def test_files_the_shell_cannot_read(tree, tmp_path, script, err):
    # With no descriptor free at 10 or above a sourced file cannot be kept.
    r = sh(tree, "-c", "ulimit -n 10; " + script + "; echo notreached", cwd=tmp_path,
           env=shell_env(tmp_path))
    assert (r.stdout, r.stderr.decode(), r.returncode) == (b"", err, 2)


def test_cd_prints_the_directory_it_found(tree, tmp_path):
    # A directory found through a CDPATH entry, and the one of "cd -", are
    # printed; a target found as it is is not.
    (tmp_path / "d" / "e").mkdir(parents=True)
    r = sh(tree, "-c", 'cd d; CDPATH=:$PWD; cd /; cd e; cd -; cd /tmp; CDPATH=:; cd ..; pwd',
           cwd=tmp_path, env=shell_env(tmp_path))
    real = os.path.realpath(tmp_path)
    assert (r.stdout.decode(), r.stderr, r.returncode) == (f"{real}/d/e\n/\n/\n", b"", 0)


def test_verbose_echoes_each_line_once(tree, tmp_path):
    r = sh(tree, "-v", input=b"echo one\necho two\n", cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stdout == b"one\ntwo\n"
    assert r.stderr == b"echo one\necho two\n"


def test_errors_in_a_non_interactive_shell_end_it_with_2(tree, tmp_path):
    r = sh(tree, input=b"echo a\necho ${x\necho never\n", cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout, r.stderr, r.returncode) == (b"a\n", b"sh: syntax error: Bad substitution\n", 2)


# ---------------------------------------------------------------- limits

def test_runaway_recursion_ends_in_an_error(tree, tmp_path):
    r = sh(tree, "-c", "f() { f; }; f", cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert (r.stderr, r.returncode) == (b"sh: nesting too deep\n", 2)


@pytest.mark.parametrize("opening", ["(", "$(", "{ ", "if "])
def test_deep_nesting_ends_in_an_error(tree, tmp_path, opening):
    script = f"x=$(printf '%050000d' 0 | sed 's/0/{opening}/g'); eval \"$x\""
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert r.returncode == 2
    assert r.stderr.endswith(b"nesting too deep\n")


def test_long_lists_are_no_nesting(tree, tmp_path):
    script = ('x=$(printf "true;%.0s" $(seq 20000)); eval "$x"; echo $?; '
              'x=$(printf "false ||%.0s" $(seq 20000)); eval "$x true"; echo $?')
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert (r.stdout, r.stderr, r.returncode) == (b"0\n0\n", b"", 0)


def test_deep_arithmetic_parentheses(tree, tmp_path):
    script = ('o=$(printf "%030000d" 0 | tr 0 "("); c=$(printf "%030000d" 0 | tr 0 ")"); '
              'echo $(( ${o}2*3$c ))')
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert (r.stdout, r.returncode) == (b"6\n", 0)


def test_read_write_redirection_keeps_the_content(tree, tmp_path):
    (tmp_path / "f").write_text("line one\nline two\n")
    r = sh(tree, "-c", 'exec 3<>f; read a <&3; echo "[$a]"; echo new >&3; exec 3>&-; cat f',
           cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stdout == b"[line one]\nline one\nnew\n two\n"


# ---------------------------------------------------------------- start-up files

def test_login_shell_reads_etc_profile_then_dot_profile(tree, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".profile").write_text("echo dot-profile; P=$P+dot\n")
    script = ("printf 'echo etc-profile; P=etc\\n' > /etc/profile; cd /run/home; "
              f"exec {tree.kaltrop} sh -l -c 'echo \"body $P\"'")
    r = run_in_sandbox(["bash", "-c", script], etc_overlay=True, binds=[(home, "/run/home")],
                       env=shell_env("/run/home"))
    assert r.stdout == b"etc-profile\ndot-profile\nbody etc+dot\n", r.stderr
    assert r.returncode == 0


def test_login_shell_without_profiles(tree, tmp_path):
    script = f"rm -f /etc/profile; cd /run/home; exec {tree.kaltrop} sh --login -c 'echo body'"
    r = run_in_sandbox(["bash", "-c", script], etc_overlay=True, binds=[(tmp_path, "/run/home")],
                       env=shell_env("/run/home"))
    assert (r.stdout, r.stderr, r.returncode) == (b"body\n", b"", 0)


def test_env_file_of_an_interactive_shell(tree, tmp_path):
    (tmp_path / "envfile").write_text("echo from-env\n")
    r = sh(tree, "-i", "-c", "echo body", cwd=tmp_path,
           env=shell_env(tmp_path, {"ENV": str(tmp_path / "envfile")}))
    assert r.stdout.endswith(b"from-env\nbody\n")
    assert b"built-in shell (ash)" in r.stdout
    r = sh(tree, "-c", "echo body", cwd=tmp_path,
           env=shell_env(tmp_path, {"ENV": str(tmp_path / "envfile")}))
    assert r.stdout == b"body\n"


# ---------------------------------------------------------------- a start-up script

RCS = pathlib.Path(__file__).parent / "shell" / "rcS"


@pytest.mark.parametrize("mode", ["router", "bridge", "mesh"])
def test_startup_script_runs_as_under_bash(tree, mode):
    # Mounts, /proc/sys writes, configuration files, here-documents, traps,
    # functions, background daemons and loops over interfaces, each in a
    # fresh sandbox; the log it prints and its status are bash's.
    if not shutil.which("bash"):
        pytest.skip("bash is not installed")
    env = {"BOOT_MODE": mode, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    ours = run_in_sandbox([tree.kaltrop, "sh", RCS], env=env)
    theirs = run_in_sandbox(["bash", "--posix", RCS], env=env)
    assert ours.stdout == theirs.stdout
    assert ours.stderr == b""
    assert ours.returncode == theirs.returncode == 1
    assert b"sysctl net.ipv4.ip_forward=1" in ours.stdout
    assert b"upnpd started with 2 arguments: br0 ppp0" in ours.stdout


# ---------------------------------------------------------------- a terminal

class Terminal:
    """The shell on a pseudo-terminal, driven by typing lines."""

    def __init__(self, argv, env):
        import pty
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(str(argv[0]), [str(a) for a in argv], env)
        self.out = b""

    def expect(self, text, timeout=20):
        import select
        import time
        end = time.time() + timeout
        while text not in self.out:
            left = end - time.time()
            assert left > 0, f"{text!r} not seen in {self.out!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                assert data, f"{text!r} not seen before the end: {self.out!r}"
                self.out += data

    def type(self, line):
        os.write(self.fd, line)

    def close(self):
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


def test_interactive_shell_on_a_terminal(tree, tmp_path):
    env = shell_env(tmp_path, {"PS1": "P1$ ", "PS2": "P2> "})
    t = Terminal([tree.kaltrop, "sh", "-i"], env)
    try:
        t.expect(b"built-in shell (ash)\r\nEnter 'help' for a list of built-in commands.")
        t.expect(b"P1$ ")
        t.type(b"echo hi $((1+2))\n")
        t.expect(b"hi 3\r\nP1$ ")
        t.type(b"if true\n")
        t.expect(b"P2> ")
        t.type(b"then echo continued; fi\n")
        t.expect(b"continued\r\n")
        # An error at the prompt is reported and the shell goes on.
        t.type(b"echo ${x\n")
        t.expect(b"sh: syntax error: Bad substitution")
        t.type(b"echo status $?\n")
        t.expect(b"status 2")
        # A finished background job is reported before the next prompt.
        t.type(b"sleep 0.1 &\n")
        t.expect(b"P1$ ")
        t.type(b"sleep 0.5\n")
        t.expect(b"[1] + Done" + b" " * 22 + b"sleep 0.1")
        t.type(b"exit 3\n")
    finally:
        status = t.close()
    assert status == 3


# ---------------------------------------------------------------- interrupts, nesting, sourcing

def how_to_run(tree, tmp_path, how, text):
    """argv and input that run the script `text` from a file, from standard
    input or with -c."""
    if how == "file":
        script = tmp_path / "s.sh"
        script.write_text(text)
        return [tree.kaltrop, "sh", str(script)], None
    if how == "stdin":
        return [tree.kaltrop, "sh"], text.encode()
    return [tree.kaltrop, "sh", "-c", text], None


@pytest.mark.parametrize("how", ["file", "stdin", "-c"])
def test_an_interrupted_script_dies_of_the_interrupt(tree, tmp_path, how):
    ready = tmp_path / "ready"
    argv, text = how_to_run(tree, tmp_path, how,
                            f": > {ready}\nwhile :; do :; done\necho after\n")
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if text else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                            env=shell_env(tmp_path),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        if text:
            proc.stdin.write(text)
            proc.stdin.close()
            proc.stdin = None
        deadline = time.monotonic() + 60
        while not ready.exists():
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (out, err, proc.returncode) == (b"", b"", -signal.SIGINT)


def test_deep_parameter_expansions_end_in_an_error(tree, tmp_path):
    script = ("o=$(printf '%050000d' 0 | sed 's/0/${x:-/g'); c=$(printf '%050000d' 0 | tr 0 '}'); "
              'eval "echo $o$c"')
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert (r.stdout, r.returncode) == (b"", 2)
    assert r.stderr.endswith(b"nesting too deep\n")


def test_nesting_error_on_the_first_line_of_a_script(tree, tmp_path):
    script = tmp_path / "deep.sh"
    script.write_text("(" * 50000 + "\n")
    r = sh(tree, script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    assert (r.stderr, r.returncode) == (f"{script}: line 1: nesting too deep\n".encode(), 2)


@pytest.mark.parametrize("how", ["file", "stdin", "-c"])
def test_empty_alias_as_the_last_command(tree, tmp_path, how):
    argv, text = how_to_run(tree, tmp_path, how, "alias e=''\necho a\ne")
    r = run_shell(argv, input=text, cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout, r.stderr, r.returncode) == (b"a\n", b"", 0)


def test_interactive_shell_on_a_script_file_keeps_the_rest_after_an_error(tree, tmp_path):
    script = tmp_path / "s.sh"
    script.write_text("echo one\nnosuch_zz\necho two\necho ${x\necho three\n")
    r = sh(tree, "-i", script, cwd=tmp_path, env=shell_env(tmp_path, {"ENV": ""}))
    assert r.stdout.endswith(b"one\ntwo\nthree\n")
    assert r.stderr == (f"{script}: line 2: nosuch_zz: not found\n"
                        f"{script}: line 4: syntax error: Bad substitution\n").encode()


def test_dot_takes_the_first_readable_file_on_path(tree):
    work = pathlib.Path(tempfile.mkdtemp(prefix="kx-shell-dot-"))
    try:
        os.chmod(work, 0o755)
        for name, mode in (("first", 0o000), ("second", 0o644)):
            (work / name).mkdir()
            (work / name / "lib.sh").write_text(f"echo from {name}\n")
            os.chmod(work / name / "lib.sh", mode)
        env = shell_env(work, {"PATH": f"{work}/first:{work}/second:/usr/bin:/bin"})
        r = run_shell(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       tree.kaltrop, "sh", "-c", ". lib.sh; echo $?"], cwd=work, env=env)
        assert (r.stdout, r.stderr, r.returncode) == (b"from second\n0\n", b"", 0)
    finally:
        shutil.rmtree(work)


def default_signals():
    for n in range(1, signal.NSIG):
        if n not in (signal.SIGKILL, signal.SIGSTOP):
            try:
                signal.signal(n, signal.SIG_DFL)
            except (OSError, ValueError):
                pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


@pytest.mark.parametrize("how", ["{}", "{} | cat", "cat /dev/null | {}", "({})", "x=1 {}"])
def test_programs_start_with_every_signal_at_its_default(tree, tmp_path, how):
    # A caught signal and the signals the C library keeps for itself (32
    # and 33) start at their defaults; only trap '' ignores.
    command = how.format("grep -E '^Sig(Blk|Ign)' /proc/self/status")
    r = subprocess.run([tree.kaltrop, "sh", "-c", f"trap 'echo' USR2; trap '' USR1; {command}"],
                       capture_output=True, cwd=tmp_path, env=shell_env(tmp_path),
                       preexec_fn=default_signals, timeout=60)
    ignored = 1 << (signal.SIGUSR1 - 1)
    assert (r.stdout, r.returncode) == (b"SigBlk:\t0000000000000000\nSigIgn:\t%016x\n" % ignored, 0)
