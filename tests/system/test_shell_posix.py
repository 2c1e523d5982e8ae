"""The shell against the POSIX shell command language, area by area:
quoting, parameter expansion, special parameters, command substitution,
arithmetic, field splitting, pathname expansion, redirections, the grammar,
simple commands, the special and the regular built-ins, and the options.

The table has the form of test_shell.CASES and runs the same way: every
tree runs `sh -c SCRIPT` in a fresh folder holding a1, a2, b, .hidden and
dir/x; True also runs the case under bash --posix, mksh and yash, a dict
names the peers that differ and why, and False marks this shell's own
behaviour, with the reason on the line above."""

import pytest

from test_shell import (case_id, check_case, check_case_under_peer, make_fixture, peer_cases,
                        sh, shell_env)

CASES = [
    ('quoting', 'printf \'%s\\n\' \'a\\b\' "a\\b" a\\\\b "\\$x" "\\`" "\\"" "\\\\" "\\q"', 'a\\b\na\\b\na\\b\n$x\n`\n"\n\\\n\\q\n', '', 0, True),
    ('quoting', 'printf \'%s\\n\' "a\\\nb" \'c\\\nd\' e\\\nf', 'ab\nc\\\nd\nef\n', '', 0, True),
    ('quoting', 'echo "a"\'b\'c"d" \'\' "" x', 'abcd   x\n', '', 0, True),
    ('quoting', 'x=1; cat <<EOF\n\\$x $x \\\\ \\` "q" \'sq\' \\a\nEOF', '$x 1 \\ ` "q" \'sq\' \\a\n', '', 0, True),
    ('quoting', "x=1; cat <<'EOF'\n$x \\$x `echo no`\nEOF", '$x \\$x `echo no`\n', '', 0, True),
    ('quoting', 'x=1; cat <<"E F"\n$x\nE F', '$x\n', '', 0, True),
    ('quoting', 'cat <<E\\OF\n$HOME\nEOF', '$HOME\n', '', 0, True),
    ('quoting', 'cat <<EOF\na\\\nb\nEOF', 'ab\n', '', 0, True),
    ('quoting', "cat <<'EOF'\na\\\nb\nEOF", 'a\\\nb\n', '', 0, True),
    ('quoting', 'x=\'a b\'; cat <<EOF\n$x "$x" \'$x\'\nEOF', 'a b "a b" \'a b\'\n', '', 0, True),
    ('quoting', 'x=abc; echo "${x#"a"}" ${x#\'a\'} ${x#"a"}', 'bc bc bc\n', '', 0, True),
    # inside double quotes a single quote in ${x#...} is an ordinary character
    ('quoting', 'x=abc; echo "${x#\'a\'}"', 'abc\n', '', 0, False),
    # inside double quotes a backslash before } in an operand stays
    ('quoting', 'x=; echo "${x:-\\}}"', '\\}\n', '', 0, False),
    # inside a ${ opened in double quotes a double quote does not open a nested quoted string
    ('quoting', 'echo "${x-"}"}"', '', 'sh: syntax error: Unterminated quoted string\n', 2, False),
    ('quoting', 'x=\'a*c\'; y=abc; echo ${y#"a*"} ${y#a*} "${y%"c"}"', 'abc bc ab\n', '', 0, True),
    ('quoting', 'echo "$(echo "a  b")" $(echo \'c  d\') `echo "e  f"`', 'a  b c d e f\n', '', 0, True),
    ('quoting', 'echo `echo \\"hi\\"` "`echo \\"hi\\"`"', '"hi" hi\n', '', 0, True),
    ('quoting', 'printf \'%s\\n\' "`echo \\\\\\\\`" `echo \\\\\\\\`', '\\\n\\\n', '', 0, True),
    ('quoting', 'echo ${x:-"a b"} "${x:-\'q\'}" ${x:-\'q\'}', "a b 'q' q\n", '', 0, True),
    ('quoting', 'unset x; echo ${x-\'$HOME\'} "${x-a b}"', '$HOME a b\n', '', 0, True),
    ('quoting', 'echo "${x-\'}\'}"', "''}\n", '', 0, {'yash': 'yash takes the single quotes inside double quotes as quoting'}),
    ('quoting', "echo a\\#b \\#c '#q' #gone", 'a#b #c #q\n', '', 0, True),
    ('quoting', 'x=\'$y\'; y=1; echo $x "$x" ${x}; x=\'`echo a`\'; echo $x', '$y $y $y\n`echo a`\n', '', 0, True),
    ('parameters', 'set -- a b c; echo ${#} $# "${#}"', '3 3 3\n', '', 0, True),
    ('parameters', 'x=abcabc; echo ${x#*b} ${x##*b} ${x%b*} ${x%%b*}', 'cabc c abca a\n', '', 0, True),
    ('parameters', 'x=abc; echo ${x#} ${x%} ${x#*} ${x##*}.', 'abc abc abc .\n', '', 0, True),
    ('parameters', 'x=12345; echo ${x#1} ${x#?} ${x%??} ${x#[0-9]}', '2345 2345 123 2345\n', '', 0, True),
    ('parameters', 'x=abc; y=b; echo ${x%%"$y"*} ${x#*"$y"}; x=\'a?c\'; echo ${x%"?c"} ${x%?c}', 'a c\na a\n', '', 0, True),
    ('parameters', 'x=abc; echo ${x%[a-c]} ${x#[!b]} ${x%%[[:alpha:]]*}.', 'ab bc .\n', '', 0, True),
    ('parameters', 'v=ab; echo ${v#"$v"}e ${v%"${v#?}"}; x=abc; echo "${x#"${x%c}"}"', 'e a\nc\n', '', 0, True),
    ('parameters', 'x="a b c"; echo ${x#* } ${x% *}; x=/; echo ${x%/}. ${x#/}.', 'b c a b\n. .\n', '', 0, True),
    ('parameters', 'x=aXbXc; IFS=X; echo ${x}; echo "${x}"; set -- $x; echo $#', 'a b c\naXbXc\n3\n', '', 0, True),
    ('parameters', 'IFS=:; unset y; set -- ${y:-a:b:c}; echo $#', '3\n', '', 0, True),
    ('parameters', 'unset y; set -- ${y:-"a b" c}; echo $#; set -- "${y:-a b}"; echo $#', '2\n1\n', '', 0, True),
    ('parameters', 'unset x; echo ${x:=a b}; echo "$x"; : ${x:=c}; set -- $x; echo $#', 'a b\na b\n2\n', '', 0, True),
    ('parameters', 'x=1; y=x; echo ${y:-${x:-no}} ${z:-${y}} ${q:-${r:-${s:-deep}}} "${a:-${b:-"q r"}}"', 'x x deep q r\n', '', 0, True),
    ('parameters', 'x=a; echo ${x:+${x}b} ${x:+"${x}c"}; x="a b"; echo "${x:+"$x"}"', 'ab ac\na b\n', '', 0, True),
    ('parameters', 'set -- a b; for i in ${1+"$@"}; do echo "[$i]"; done; for i in "${1+$@}"; do echo "<$i>"; done', '[a]\n[b]\n<a>\n<b>\n', '', 0, True),
    ('parameters', 'echo "a${x-b c}d" a${x-"b c"}d', 'ab cd ab cd\n', '', 0, True),
    ('parameters', 'unset x; echo ${x:-~} | sed "s|$HOME|H|"', 'H\n', '', 0, True),
    # status 2 and our message
    ('parameters', 'set -u; echo ${x-ok}; echo $x; echo no', 'ok\n', 'sh: x: parameter not set\n', 2, False),
    ('parameters', 'set -u; echo "$@" $#; x=; echo "[$x]" ${y:+a}ok', '0\n[] ok\n', '', 0, True),
    ('special', 'set -- "a b" c; for i in "$@"; do echo "[$i]"; done; for i in "$*"; do echo "<$i>"; done', '[a b]\n[c]\n<a b c>\n', '', 0, True),
    ('special', 'set -- "a b" c; for i in $@; do echo "[$i]"; done; for i in $*; do echo "<$i>"; done', '[a]\n[b]\n[c]\n<a>\n<b>\n<c>\n', '', 0, True),
    ('special', 'set -- "a b" c; unset IFS; for i in "$*"; do echo "[$i]"; done', '[a b c]\n', '', 0, True),
    ('special', 'set -- "a b" c; IFS=:; echo "$*"; x="$*"; echo "$x"', 'a b:c\na b:c\n', '', 0, True),
    ('special', 'set -- a b; IFS=x; echo "$*"; IFS=; echo "$*"; unset IFS; echo "$*"', 'axb\nab\na b\n', '', 0, True),
    ('special', 'set --; for i in "$@"; do echo x; done; for i in "$*"; do echo "[$i]"; done; set -- "$@"; echo $#', '[]\n0\n', '', 0, True),
    ('special', 'set -- a b; for i in "x$@y"; do echo "[$i]"; done', '[xa]\n[by]\n', '', 0, True),
    ('special', 'set -- a "" b; for i in "$@"; do echo "[$i]"; done; for i in $@; do echo "<$i>"; done', '[a]\n[]\n[b]\n<a>\n<b>\n', '', 0, True),
    ('special', 'set -- ""; for i in "$@"; do echo "[$i]"; done; set -- "" ""; for i in $*; do echo "<$i>"; done; echo end', '[]\nend\n', '', 0, True),
    ('special', 'x=$$; y=$(echo $$); [ $x = $y ] && echo same; (echo $$) | { read z; [ $z = $x ] && echo sub; }', 'same\nsub\n', '', 0, True),
    ('special', 'sleep 0 & p=$!; wait $p; echo $?; [ "$p" -gt 0 ] && echo bg; (exit 7) & wait $!; echo $?', '0\nbg\n7\n', '', 0, True),
    ('special', 'case $- in *f*) echo f;; *) echo nof;; esac; set -f; case $- in *f*) echo f;; esac', 'nof\nf\n', '', 0, True),
    ('special', 'false; echo $?; true; echo $?; ! false; echo $?; false; echo $(echo $?); false; (echo $?)', '1\n0\n0\n1\n1\n', '', 0, True),
    ('special', 'set -- a "" b; IFS=; for i in $*; do echo "[$i]"; done; for i in $@; do echo "<$i>"; done', '[a]\n[b]\n<a>\n<b>\n', '', 0, True),
    ('special', 'set -- "a b" c; IFS=; for i in x$*y; do echo "[$i]"; done; for i in $@$@; do echo "<$i>"; done', '[xa b]\n[cy]\n<a b>\n<ca b>\n<c>\n', '', 0, True),
    ('special', 'set -- "" ""; IFS=; for i in $*; do echo "[$i]"; done; set -- "a*" c; for i in $@; do echo "<$i>"; done', '<a1>\n<a2>\n<c>\n', '', 0, True),
    ('special', 'set -- a "b c"; printf "[%s]" "${@:-x}" "${@-x}" "x${@-y}z" "${@:+q}"; set -- "a b" c; printf "<%s>" "${@:-x}"; echo', '[a][b c][a][b c][xa][b cz][q]<a b><c>\n', '', 0, True),
    ('special', 'set -- a "b c"; printf "[%s]" "${@#a}" "${@%c}" "${@#x}"; echo', '[][b c][a][b ][a][b c]\n', '', 0, {'mksh': 'mksh rejects the pattern forms on @'}),
    ('special', 'set -- ab cb; printf "<%s>" "${@%b}" "${@#?}" "${@##*b}"; set -- "a b" c; printf "[%s]" "a${@##$1}b" "${@%%[a-c]*}"; echo', '<a><c><b><b><><>[a][cb][][]\n', '', 0, {'mksh': 'mksh rejects the pattern forms on @'}),
    ('special', 'set -- a "b c"; printf "[%s]" "${@?x}" "${@=x}"; echo', '[a][b c][a][b c]\n', '', 0, {'mksh': 'mksh rejects the ? and = forms on @'}),
    ('special', 'set -- "a b" c; IFS=; x=$*; echo "$x"; for i in ${1+$@}; do echo "[$i]"; done; for i in ${z:-$*}; do echo "<$i>"; done', 'a bc\n[a b]\n[c]\n<a b>\n<c>\n', '', 0, True),
    ('special', 'echo $LINENO\necho $LINENO\nf() {\n  echo in-f $LINENO\n}\nf\nx=$LINENO; echo $x', '1\n2\nin-f 4\n7\n', '', 0, {'mksh': 'mksh counts no lines in -c'}),
    ('special', 'echo "$LINENO" $(echo $LINENO)\nfor i in 1\ndo echo $LINENO\ndone\n{\n  echo $LINENO\n}', '1 1\n3\n6\n', '', 0, {'mksh': 'mksh counts no lines in -c'}),
    ('special', 'echo ${LINENO+set}; LINENO=5; echo $LINENO', 'set\n5\n', '', 0, {'bash': 'bash ignores the assignment', 'mksh': 'mksh counts no lines in -c'}),
    ('cmdsubst', 'echo $(case x in x) echo paren;; esac) $(case y in (y) echo open;; esac)', 'paren open\n', '', 0, True),
    ('cmdsubst', 'echo "$(echo "$(echo "deep")")" $(echo $(echo $(echo nest)))', 'deep nest\n', '', 0, True),
    ('cmdsubst', 'echo $(echo \')\'; echo "(") $(echo "}")', ') ( }\n', '', 0, True),
    ('cmdsubst', 'echo $( # comment )\necho hi)', 'hi\n', '', 0, True),
    ('cmdsubst', 'x=$(printf \'a\\n\\n\'); echo "[$x]"; echo "$(echo a; echo b)" | wc -l', '[a]\n2\n', '', 0, True),
    ('cmdsubst', 'echo $(cat <<EOF\nhere\nEOF\n)', 'here\n', '', 0, True),
    ('cmdsubst', 'echo `cat <<EOF\nbq heredoc\nEOF`', 'bq heredoc\n', '', 0, True),
    ('cmdsubst', 'x=`echo a\\`echo b\\`c`; echo $x', 'abc\n', '', 0, True),
    ('cmdsubst', 'echo `echo \\`echo \\\\\\`echo deep\\\\\\`\\``', 'deep\n', '', 0, True),
    ('cmdsubst', 'echo $((1+$(echo 2))) $( (echo sub) ) ${x:-$(echo "a)")}', '3 sub a)\n', '', 0, True),
    ('cmdsubst', 'x=$(echo a; exit 3); echo $? $x; x=$(false) || echo false-status', '3 a\nfalse-status\n', '', 0, True),
    ('cmdsubst', 'false; x=$(true); echo $?; false; x=1; echo $?', '0\n0\n', '', 0, True),
    # $(( always starts an arithmetic expansion
    ('cmdsubst', 'echo $((echo sub) )', '', "sh: syntax error: Missing '))'\n", 2, False),
    ('cmdsubst', 'echo $(echo a \\\nb) $(echo "a\nb") $(\necho multi\n) $(echo a; # c ) d\n) $(echo \'#\' x) $(echo \\)) $(echo "\\"")', 'a b a b multi a # x ) "\n', '', 0, True),
    ('cmdsubst', 'echo `echo $(echo b)` $(case a in a) echo A;; b) echo B;; esac) $(for i in 1 2; do echo $i; done) $({ echo brace; }) $(: ) empty', 'b A 1 2 brace empty\n', '', 0, True),
    ('arith', 'echo $((0x1f + 017 + 0X10)) $((-5 % 3)) $((5 % -3)) $((-5 / 3))', '62 -2 2 -1\n', '', 0, {'mksh': 'mksh reads 017 as decimal'}),
    ('arith', 'echo $((1 << 2 + 1)) $((1 + 2 << 1)) $((6 & 3 == 3)) $((1 | 2 ^ 3 & 4)) $((10 & 12 | 1 ^ 3))', '8 6 0 3 10\n', '', 0, True),
    ('arith', 'echo $((!1 + 1)) $((~1 * 2)) $((1 + 2 * 3 - 4 / 2 % 3)) $(( ~0 >> 1 ))', '1 -4 5 -1\n', '', 0, True),
    ('arith', 'x=5; echo $((x <<= 1)) $((x >>= 2)) $((x &= 3)) $((x |= 4)) $((x ^= 1))', '10 2 2 6 7\n', '', 0, True),
    ('arith', 'x=1; echo $((x ? x + 1 : 0)) $((0 ? 1 : 0 ? 2 : 3)) $(( 7 > 3 ? 10 : 20 ))', '2 3 10\n', '', 0, True),
    ('arith', 'x=2; y=3; echo $((x*y)) $(( x = y = 4 )) $x $y', '6 4 4 4\n', '', 0, True),
    ('arith', 'a=b; b=c; c=7; echo $((a)) $((a + 1))', '7 8\n', '', 0, {'yash': "yash takes a variable's value as a plain number only"}),
    ('arith', 'echo $((1 == 1 && 2 > 1 || 0)) $((3 != 3)) $((2 <= 2)) $((-1 < 0)) $(( 1 > 2 || 3 < 4 ))', '1 0 1 1 1\n', '', 0, True),
    ('arith', 'i=0; : $((i+=1)) $((i+=1)); echo $i; x=3; echo $((--x)) $((x--)) $x $((-x)) $((- -x)) $((+x))', '2\n2 2 1 -1 1 1\n', '', 0, True),
    ('arith', 'x=4; echo "$((x))" "$(( $x * 2 ))" $((1 +\n2)); x=; echo $((x+1)) $((y))', '4 8 3\n1 0\n', '', 0, True),
    ('arith', 'echo $(( 1 / 2 * 2 )) $(( -1 >> 31 )) $(( 5 - - 3 )) $((2147483647 * 2))', '0 -1 8 -2\n', '', 0, {'bash': 'bash computes in 64 bits', 'yash': 'yash computes in 64 bits'}),
    # both branches of ?: are evaluated, with their assignments
    ('arith', 'echo $(( 1 ? 2 : (x=3) )); echo ${x-unset}', '2\n3\n', '', 0, False),
    # both operands of && and || are evaluated, with their assignments
    ('arith', 'echo $((0 && (y=1))) ${y-unset}', '0 1\n', '', 0, False),
    # a constant above the largest number is taken as the largest number
    ('arith', 'echo $(( -2147483648 ))', '-2147483647\n', '', 0, False),
    # 08 is a malformed octal constant
    ('arith', 'echo $((08))', '', 'sh: syntax error: 08\n', 2, False),
    ('arith', 'x=abc; echo $(( ${#x} + 1 )) $((${y:-2}*3)) $(( $(echo 4) )); set -- 5; echo $(( $1 + 1 )) $(($#+1)); x=5; y=$((x=x+1)); echo $x $y', '4 6 4\n6 2\n6 6\n', '', 0, True),
    ('arith', 'echo $(( 1 << 0 )) $(( 8 >> 3 )) $(( -8 >> 1 )) $(( 0xff & 0x0f )) $(( 0xf0 | 0x0f )) $(( 0xff ^ 0x0f )) $(( 7 % 3 )) $(( -7 % 3 )) $(( 7 % -3 ))', '1 1 -4 15 255 240 1 -1 1\n', '', 0, True),
    ('arith', 'x=7; echo $(( x /= 2 )) $(( x *= 3 )) $(( x %= 4 )) $(( x -= 1 )) $(( x += 10 )); x=1; echo $(( x << 3 )) $(( x <<= 4 )) $x $(( 3 > 2 > 1 )) $(( 1 < 2 < 3 ))', '3 9 1 0 10\n8 16 16 0 1\n', '', 0, True),
    ('arith', 'echo $(( !0 && !0 )) $(( !1 || !1 )) $(( -(3) )) $(( +(-3) )) $(( ~(-1) )) $((0)) $((00)) $((0x0)) $(( 1000000 * 1000 )) $(( -2147483647 - 1 ))', '1 0 -3 -3 0 0 0 0 1000000000 -2147483648\n', '', 0, True),
    ('splitting', 'IFS=\' :\'; x=\' a : b  :: c \'; set -- $x; echo $#; for i; do echo "[$i]"; done', '4\n[a]\n[b]\n[]\n[c]\n', '', 0, True),
    ('splitting', 'IFS=:; x=\'a::b:\'; set -- $x; echo $#; for i; do echo "[$i]"; done; x=\':a\'; set -- $x; echo $#', '3\n[a]\n[]\n[b]\n2\n', '', 0, True),
    ('splitting', "IFS=' '; x='  '; set -- $x; echo $#; IFS=; x='a b'; set -- $x; echo $#", '0\n1\n', '', 0, True),
    ('splitting', 'unset IFS; x=\'a\tb\nc\'; set -- $x; echo $#; x=\'\'; set -- $x; echo $#; set -- "$x"; echo $#; set -- $x""; echo $#', '3\n0\n1\n1\n', '', 0, True),
    ('splitting', 'IFS=x; v=axbxxc; set -- $v; echo $# "$@"; v=axbxxcx; set -- $v; echo $#', '4 a b  c\n4\n', '', 0, True),
    ('splitting', 'IFS=-; x=-a--b-; for i in $x; do echo "[$i]"; done; IFS=\'- \'; x=\' -a - -b- \'; for i in $x; do echo "<$i>"; done', '[]\n[a]\n[]\n[b]\n<>\n<a>\n<>\n<b>\n', '', 0, True),
    ('splitting', "IFS=1; echo $((111))x; x='a b'; set -- ${x}c; echo $# $2", '   x\n\n', '', 0, True),
    ('splitting', "IFS=,; x='a,,b'; set -- $x; echo $#; IFS=' ,'; x='a , , b'; set -- $x; echo $#", '3\n3\n', '', 0, True),
    ('splitting', "set -- $(printf 'a\\nb\\n'); echo $#; IFS=; set -- $(printf 'a\\nb'); echo $#", '2\n1\n', '', 0, True),
    ('splitting', 'IFS=a; read x y <<EOF\n1a2a3\nEOF\necho "$x|$y"', '1|2a3\n', '', 0, True),
    ('splitting', "IFS=' '; x=$(printf 'a\\tb'); set -- $x; echo $#; IFS=:; x='a:'; set -- $x; echo $#; x=':'; set -- $x; echo $#; x='::'; set -- $x; echo $#", '1\n1\n1\n2\n', '', 0, True),
    ('splitting', 'IFS=\': \'; x=\'a: :b\'; set -- $x; echo $#; for i; do echo "[$i]"; done; IFS=:; set -- a:b c; for i in $*; do echo "<$i>"; done', '3\n[a]\n[]\n[b]\n<a>\n<b>\n<c>\n', '', 0, True),
    ('glob', 'echo a[12] a[!1] [ab]* a? *1 ?1 ?? ???', 'a1 a2 a2 a1 a2 b a1 a2 a1 a1 a1 a2 dir\n', '', 0, True),
    ('glob', 'echo [[:alpha:]]1 a[[:digit:]] [[:upper:]]* a[[:alpha:][:digit:]] x[', 'a1 a1 a2 [[:upper:]]* a1 a2 x[\n', '', 0, True),
    ('glob', 'echo */* d*/x di?/* d[i]r/x d[/]x /[u]sr', 'dir/x dir/x dir/x dir/x d[/]x /usr\n', '', 0, True),
    ('glob', 'echo "a*" \'a*\' a\\* a"*" a[\\!1] a[1\\]]', 'a* a* a* a* a1 a1\n', '', 0, True),
    ('glob', 'echo a[1-2] a[2-1] a[]12] a[!]] [a]1 [.]hidden .h* *[!a]*', 'a1 a2 a[2-1] a1 a2 a1 a2 a1 [.]hidden .hidden a1 a2 b dir\n', '', 0, True),
    ('glob', 'x=\'a[12]\'; echo $x "$x"; set -f; echo $x; set +f; x=\'*\'; set -- $x; echo $#', 'a1 a2 a[12]\na[12]\n4\n', '', 0, True),
    ('glob', "touch 'a b' -x 'a\\1'; echo a\\ *; x='a *'; echo $x; echo -*; echo a\\\\1", 'a *\na a1 a2 b dir\n-*\na\\1\n', "touch: invalid option -- 'x'\nTry 'touch --help' for more information.\n", 0, True),
    ('glob', 'mkdir -p e/f; echo */; echo a[ [a a] nomatch*', 'dir/ e/\na[ [a a] nomatch*\n', '', 0, True),
    # . and .. are entries like the others
    ('glob', 'echo .*', '. .. .hidden\n', '', 0, False),
    ('redirection', 'echo a > f; echo b >> f; cat f; cat < f; cat 0<f; echo x >f; cat <>f', 'a\nb\na\nb\na\nb\nx\n', '', 0, True),
    ('redirection', 'echo err 2>&1 >/dev/null | cat; { echo out; echo err >&2; } 2>&1 | sort', 'err\nout\n', '', 0, True),
    ('redirection', 'exec 3>f; echo x >&3; exec 3>&-; exec 4<&-; cat f', 'x\n', '', 0, True),
    ('redirection', 'echo a > f; exec 3<f; read x <&3; echo $x; exec 3<&-; { echo a; echo b >&2; } > f 2>&1; cat f', 'a\na\nb\n', '', 0, True),
    ('redirection', 'set -C; echo a > /dev/null; echo $?; : > f; echo c >| f; cat f; set +C; : > f; echo ok', '0\nc\nok\n', '', 0, True),
    ('redirection', "cat <<-EOF\n\ttab\n\t\ttwo\n\tEOF\ncat <<-'E'\n\t\tx\n\tE", 'tab\ntwo\nx\n', '', 0, True),
    ('redirection', 'cat <<A; cat <<B\na\nA\nb\nB', 'a\nb\n', '', 0, True),
    ('redirection', 'f() { cat; } <<EOF\nfn\nEOF\nf; g() { echo in-g; } > g; g; cat g', 'fn\nin-g\n', '', 0, True),
    ('redirection', 'for i in 1 2; do echo $i; done > f; cat f; if true; then echo a; fi 2>&1 > f; cat f; (echo sub-out) > f; cat f', '1\n2\na\nsub-out\n', '', 0, True),
    ('redirection', 'while read l; do echo "[$l]"; done <<EOF\nx y\nz\nEOF', '[x y]\n[z]\n', '', 0, True),
    ('redirection', 'x=\'*\'; echo hi > $x; ls; echo a > "f g"; cat f\\ g', '*\na1\na2\nb\ndir\na\n', '', 0, True),
    ('redirection', 'echo 2>f a; cat f; echo one two > f three; cat f; x=2; echo a 1>&$x 2>/dev/null', 'a\none two three\n', 'a\n', 0, True),
    ('redirection', '{ echo a; } 3>&1 1>&2 2>&3 | cat; exec 3>&1; x=$(echo hi >&3); echo "[$x]"', 'hi\n[]\n', 'a\n', 0, True),
    ('redirection', 'if cat <<EOF\ncond\nEOF\nthen echo then; fi; cat <<EOF &&\none\nEOF\necho two', 'cond\nthen\none\ntwo\n', '', 0, True),
    ('redirection', "x=1; cat <<EOF1; cat <<'EOF2'\n$x\nEOF1\n$x\nEOF2", '1\n$x\n', '', 0, True),
    ('redirection', 'cat <<EOF\na\n EOF\nEOFx\nEOF', 'a\n EOF\nEOFx\n', '', 0, True),
    # a failed redirection gives status 2
    ('redirection', 'cat < nonexist_zz; echo $?', '2\n', 'sh: cannot open nonexist_zz: no such file\n', 0, False),
    ('redirection', 'f() { echo a; } >f; f; f; cat f; g() { echo a; } >>h; g; g; cat h; x=1; k() { echo $x; } > $x.out; k; x=2; k; cat 1.out', 'a\na\na\n1\n', '', 0, True),
    ('redirection', 'i=0; echo $((i+=1)) > f$((i+=1)); ls f*; echo $i; x=$(echo a >&2) 2>/dev/null; echo "[$x]"', 'f2\n2\n[]\n', '', 0, True),
    ('redirection', 'for x in 1 2; do read l; echo "$x:$l"; done <<EOF\nfirst\nsecond\nEOF\n{ read a; read b; } <<EOF\n1\n2\nEOF\necho $a$b', '1:first\n2:second\n12\n', '', 0, True),
    ('redirection', 'case x in x) cat;; esac <<EOF\ncase-heredoc\nEOF\nif true; then cat; fi <<EOF\nif-heredoc\nEOF\n(cat) <<EOF\nsub-heredoc\nEOF', 'case-heredoc\nif-heredoc\nsub-heredoc\n', '', 0, True),
    ('redirection', 'cat <&- 2>/dev/null; echo $?; exec 5>&1; echo to5 >&5 5>&-; echo $?; echo hi >/dev/null >f; cat f; echo hi2 >f >/dev/null; cat f', '1\nto5\n0\nhi\n', '', 0, True),
    ('redirection', 'ls nonexist_zz 2>&1 >/dev/null | grep -c nonexist; { echo 1; echo 2 >&2; } 2>&1 >/dev/null', '1\n2\n', '', 0, True),
    # an empty here-document end marker is rejected
    ('redirection', 'cat <<""\nempty delim\n\necho after', '', 'sh: syntax error: Illegal eof marker for << redirection\n', 2, False),
    ('grammar', 'echo if then fi do done; for do in a; do echo $do; done', 'if then fi do done\na\n', '', 0, True),
    ('grammar', 'case in in in) echo in;; esac', 'in\n', '', 0, True),
    ('grammar', 'case x in do|done) echo no;; {) echo no;; x) echo x;; esac; case if in if) echo if;; esac', 'x\nif\n', '', 0, True),
    ('grammar', 'case x in (in) echo no;; (x) echo x; esac', 'x\n', '', 0, True),
    ('grammar', 'set -- p q; for i\nin a; do echo $i; done; for i\n\ndo echo $i; done', 'a\np\nq\n', '', 0, True),
    ('grammar', 'case x in (x|y) echo p;; (*) echo q; esac; case x in x) echo last; esac', 'p\nlast\n', '', 0, True),
    ('grammar', 'case x\nin\n(x)\necho nl\n;;\nesac', 'nl\n', '', 0, True),
    ('grammar', 'case a in a) ;; esac; echo $?; false; case a in b) ;; esac; echo $?; case x in x) false;; esac; echo $?', '0\n0\n1\n', '', 0, True),
    ('grammar', "case '\\' in '\\') echo bs;; esac; case 'a' in \\a) echo esc;; esac; case '[' in [[]) echo br;; esac", 'bs\nesc\nbr\n', '', 0, True),
    ('grammar', 'case \'!\' in [\\!]) echo bang;; esac; case x in [!!]) echo nb;; esac; x=\'*\'; case abc in "$x") echo no;; $x) echo yes;; esac', 'bang\nnb\nyes\n', '', 0, True),
    ('grammar', '! false | false; echo $?; ! { false; }; echo $?; true && ! false && echo yes', '0\n0\nyes\n', '', 0, True),
    ('grammar', 'echo a &&\necho b ||\necho c; echo a |\ncat', 'a\nb\na\n', '', 0, True),
    ('grammar', 'f()\n{\n  echo nl-body\n}\nf; g() ( echo subshell-body; exit 3 ); g; echo $?', 'nl-body\nsubshell-body\n3\n', '', 0, True),
    ('grammar', 'f() if true; then echo if-body; fi; f; g() for i in 1 2; do echo $i; done; g', 'if-body\n1\n2\n', '', 0, True),
    ('grammar', 'f() { g() { echo inner; }; }; f; g; h() { echo $#; }; h a b c; h; h ""', 'inner\n3\n0\n1\n', '', 0, True),
    ('grammar', "alias e='echo a'; alias f='e b'\nf\nalias al='echo '; alias bl=bee\nal bl", 'a b\nbee\n', '', 0, True),
    ('grammar', "alias x='echo x;'\nx echo y\nalias ls='echo nope'; \\ls a1", 'x\ny\na1\n', '', 0, True),
    # our syntax error message
    ('grammar', 'echo a; ; echo b', '', 'sh: syntax error: ";" unexpected\n', 2, False),
    # an empty subshell is a syntax error
    ('grammar', '( ); echo $?', '', 'sh: syntax error: ")" unexpected\n', 2, False),
    ('grammar', '! ! true; echo $?', '', 'sh: syntax error: "!" unexpected\n', 2, {'bash': 'bash takes a second !', 'mksh': 'mksh takes a second !'}),
    ('grammar', 'echo } { ]] !; { echo a }\n}', '} { ]] !\na }\n', '', 0, True),
    ('grammar', 'x=out; echo a | read x; echo $x; true | true | false; echo $?; echo a;echo b&&echo c||echo d', 'out\n1\na\nb\nc\n', '', 0, True),
    ('grammar', 'for i in 1; do case $i in 1) echo one; break;; esac; echo no; done; case x in x);; esac; case x in\nesac; echo noitems', 'one\nnoitems\n', '', 0, True),
    ('grammar', 'x=1 if 2>/dev/null; echo $?; then=1; echo $then; esac=1; echo $esac; for i in do done; do echo $i; done', '127\n1\n1\ndo\ndone\n', '', 0, True),
    ('grammar', 'if echo fi; then echo then; fi; echo { } a ! b; f() { echo $1; }; f }', 'fi\nthen\n{ } a ! b\n}\n', '', 0, True),
    ('grammar', '(! false); echo $?; { ! true; }; echo $?; if ! false; then echo yes; fi; while ! true; do :; done; echo w', '0\n1\nyes\nw\n', '', 0, True),
    ('grammar', 'case \'a*\' in "a*") echo q;; esac; case ab in "a*") echo no;; a*) echo g;; esac; p=\'a?\'; case ab in $p) echo v;; esac; case ab in "$p") echo no;; *) echo nomatch;; esac', 'q\ng\nv\nnomatch\n', '', 0, True),
    ('grammar', "case ' ' in [[:space:]]) echo sp;; esac; case ']' in [\\]]) echo rb;; esac; case '-' in [a-]) echo dash;; esac; case x in [!a-w]) echo nr;; esac; case 'a\\b' in 'a\\b') echo bs;; esac; case 'a\\b' in a\\\\b) echo bs2;; esac", 'sp\nrb\ndash\nnr\nbs\nbs2\n', '', 0, True),
    ('grammar', 'x=\'[a]\'; case a in $x) echo br;; esac; case \'[a]\' in "$x") echo lit;; esac; case . in ?) echo dot;; esac; case a/b in a*b) echo slash;; esac; case A in [[:lower:]]) echo l;; [[:upper:]]) echo u;; esac', 'br\nlit\ndot\nslash\nu\n', '', 0, True),
    ('grammar', 'case x in $(echo x)) echo cs;; esac; case 1 in $((0+1))) echo ar;; esac; case a in b|a|c) echo alt;; esac; case a in b) ;; a) echo second;; esac', 'cs\nar\nalt\nsecond\n', '', 0, True),
    ('grammar', 'x=1; f() { x=2; return 0; }; f && echo $x; f() { false; }; f; echo $?; g() { true; }; ! g; echo $?; f() { echo $#; shift 2; echo $#; }; f 1 2 3', '2\n1\n1\n3\n1\n', '', 0, True),
    ('grammar', 'f() { g; }; g() { echo late-bound; }; f; f() { f() { echo redefined; }; echo first; }; f; f', 'late-bound\nfirst\nredefined\n', '', 0, True),
    ('grammar', 'f() { local x=in; g; }; g() { echo $x; }; x=out; f; echo $x; f() { x=$1; [ $x -gt 0 ] && f $((x-1)); echo $x; }; f 2; n=0; h() { n=$((n+1)); [ $n -lt 100 ] && h; }; h; echo $n', 'in\nout\n0\n0\n0\n100\n', '', 0, True),
    # local without a value keeps the value the variable had
    ('grammar', 'f() { local x; echo ${x-unset}; }; x=outer; f', 'outer\n', '', 0, False),
    ('simple', 'x=1 y=2; echo $x $y; x=1 echo $x; x=2; x=3 true; echo $x', '1 2\n1\n2\n', '', 0, True),
    ('simple', 'x=1; x=2 env | grep ^x=; echo $x; x=a; x=b : ; echo $x', 'x=2\n1\nb\n', '', 0, True),
    # prefix assignments before a function stay set
    ('simple', 'f() { echo "f sees $x"; }; x=out; x=in f; echo $x', 'f sees in\nin\n', '', 0, False),
    ('simple', 'x=~; y=~/a; z=a:~; echo $x $y $z | sed "s|$HOME|H|g"; echo ~ ~/x "~" \\~ a~ | sed "s|$HOME|H|g"', 'H H/a a:H\nH H/x ~ ~ a~\n', '', 0, True),
    ('simple', 'echo ~nosuchuser_zz; unset HOME; echo ~', '~nosuchuser_zz\n~\n', '', 0, {'bash': "bash falls back to the user's home directory"}),
    # an empty HOME leaves the tilde as it is
    ('simple', 'HOME=; echo ~', '~\n', '', 0, False),
    ('simple', 'nosuch_zz 2>/dev/null; echo $?; ./nonexist_zz 2>/dev/null; echo $?; echo x > ne; chmod -x ne; ./ne 2>/dev/null; echo $?; / 2>/dev/null; echo $?', '127\n127\n126\n126\n', '', 0, True),
    ('simple', 'command -v cd; command -v if; f() { :; }; command -v f; command echo hi', 'cd\nif\nf\nhi\n', '', 0, True),
    ('simple', 'cd() { echo myfn; }; command cd /; pwd; command -p echo hi', '/\nhi\n', '', 0, True),
    ('simple', "x=1; command eval 'x=2'; echo $x; command set -- a b; echo $1", '2\na\n', '', 0, True),
    ('simple', 'a=1 b=$a; echo $b; x=a y=${x}b z=$y$x; echo $z', '1\naba\n', '', 0, True),
    ('simple', 'unset a; a=1 b=${a:+set}; echo $b; i=1 i=$((i+1)) i=$((i*5)); echo $i; x=$(echo a) y=$x$?; echo $y', 'set\n10\na0\n', '', 0, True),
    # status 2 and our message
    ('simple', 'readonly r=1; x=1 r=2 y=3; echo no', '', 'sh: r: is read only\n', 2, False),
    ('simple', '>f echo a; cat f; >f x=1; echo ${x-unset}; x=1 >f y=2; echo $x $y', 'a\n1\n1 2\n', '', 0, True),
    ('simple', 'f(){ echo tight;};f; f () { echo spaced; }; f; e\\\ncho joined; ec\'\'ho empty-quotes; "echo" quoted-cmd; x=\'echo a\'; $x b; \\echo bs-cmd', 'tight\nspaced\njoined\nempty-quotes\nquoted-cmd\na b\nbs-cmd\n', '', 0, True),
    ('simple', 'HOME=/h; echo ~ ~/ ~/. x~; x=~; y=~:~; z=a~; echo $x $y $z; for i in ~ a~ ~/b; do echo $i; done; case /h in ~) echo tilde-pat;; esac', '/h /h/ /h/. x~\n/h /h:/h a~\n/h\na~\n/h/b\ntilde-pat\n', '', 0, True),
    ('simple', 'HOME=/h; export x=~/a; echo $x; readonly y=a:~; echo $y', '/h/a\na:/h\n', '', 0, {'yash': 'yash expands no tilde in operands of export'}),
    # a tilde at the start of an operand is expanded inside double quotes too
    ('simple', 'HOME=/h; echo "${x:-~}"', '/h\n', '', 0, False),
    ('special-builtins', 'for i in 1 2 3; do while true; do continue 2; done; echo no; done; echo $i; for i in a b; do for j in c d; do break 2; done; done; echo $i$j', '3\nac\n', '', 0, True),
    ('special-builtins', 'eval \'echo a; echo b\'; eval; echo $?; eval "x=1" "y=2"; echo $x $y; eval \'false\'; echo $?', 'a\nb\n0\n1 2\n1\n', '', 0, True),
    ('special-builtins', 'x=\'a b\'; eval echo \\$x; eval "echo \\"\\$x\\""; eval \'exit 3\'; echo no', 'a b\na b\n', '', 3, True),
    ('special-builtins', "(exit 4); echo $?; (exit); echo $?; f() { eval 'return 3'; echo no; }; f; echo $?", '4\n0\n3\n', '', 0, True),
    ('special-builtins', "trap 'echo trapped $?' EXIT; false", 'trapped 1\n', '', 1, True),
    ('special-builtins', "trap 'exit 5' EXIT; exit 2", '', '', 5, True),
    ('special-builtins', "(trap 'echo sub-exit' EXIT; echo in); echo out", 'in\nsub-exit\nout\n', '', 0, True),
    ('special-builtins', "trap 'echo usr1' USR1; kill -USR1 $$; echo after; trap 'echo in-trap; exit 7' USR2; kill -USR2 $$; echo no", 'usr1\nafter\nin-trap\n', '', 7, True),
    ('special-builtins', "trap 'echo $x' EXIT; x=late; trap 'echo a' INT; trap - INT; trap - EXIT; echo done", 'done\n', '', 0, True),
    ('special-builtins', "f() { trap 'echo fexit' EXIT; }; f; echo main", 'main\nfexit\n', '', 0, True),
    ('special-builtins', 'trap \'echo term\' TERM; kill $$; echo after; trap "echo hup" 1; kill -1 $$; echo ok', 'term\nafter\nhup\nok\n', '', 0, True),
    ('special-builtins', "trap '' HUP; trap", "trap -- '' HUP\n", '', 0, True),
    ('special-builtins', 'exec echo execd; echo no', 'execd\n', '', 0, True),
    ('special-builtins', 'exec 2>/dev/null; nosuch_zz; echo $?', '127\n', '', 0, True),
    ('special-builtins', 'x="a\'b c"; export x; y=$(export -p | grep \' x=\'); unset x; eval "$y"; echo "$x"', "a'b c\n", '', 0, True),
    # values are listed in single quotes
    ('special-builtins', 'readonly r="q\'z"; y=$(readonly -p | grep \' r=\'); echo "$y"', 'readonly r=\'q\'"\'"\'z\'\n', '', 0, False),
    ('special-builtins', 'readonly r=1; unset r; echo $? $r; (r=2) 2>/dev/null; echo $?', '1 1\n2\n', '', 0, {'bash': 'bash gives status 1 for the assignment'}),
    ('special-builtins', 'x=1; unset x; echo ${x-unset}; f() { :; }; unset -f f; f 2>/dev/null; echo $?; unset nosuch_zz; echo $?', 'unset\n127\n0\n', '', 0, True),
    ('special-builtins', 'x=1; f() { echo fn; }; unset -v f; f; unset -v x; echo ${x-gone}', 'fn\ngone\n', '', 0, True),
    ('special-builtins', 'set -- a b; set --; echo $#; set -- -x; echo $1; set a b c; echo $2', '0\n-x\nb\n', '', 0, True),
    ('special-builtins', 'set -o noglob; echo a*; set +o noglob; echo a*', 'a*\na1 a2\n', '', 0, True),
    ('special-builtins', 'set -- a b c; shift; echo "$@" $#; shift 2; echo $#; set -- a; shift 0; echo $1', 'b c 2\n0\na\n', '', 0, True),
    ('special-builtins', 'set -- 1 2 3; f() { set -- a; echo $#; shift; echo $#; }; f; echo $#', '1\n0\n3\n', '', 0, True),
    ('special-builtins', 'times | wc -l', '2\n', '', 0, True),
    ('special-builtins', 'x=a; x=b export y=1; echo $x $y; unset x; x=1 readonly z=2; echo $x $z', 'b 1\n1 2\n', '', 0, True),
    ('special-builtins', "echo 'echo dotted $1' > d.sh; . ./d.sh arg; echo $?; echo 'return 5; echo no' > d.sh; . ./d.sh; echo $?", 'dotted arg\n0\n5\n', '', 0, True),
    ('special-builtins', "echo 'x=fromdot' > d.sh; . ./d.sh; echo $x; echo 'echo pathdot' > d.sh; PATH=.:$PATH; . d.sh", 'fromdot\npathdot\n', '', 0, True),
    # an error in a special built-in ends the shell
    ('special-builtins', 'shift 5; echo no', '', "sh: shift: line 1: can't shift that many\n", 2, False),
    # set +o lists like set -o
    ('special-builtins', 'set +o | head -2', 'Current option settings\nerrexit         off\n', '', 0, False),
    # a negative exit status is an illegal number
    ('special-builtins', 'exit -1', '', 'sh: exit: line 1: Illegal number: -1\n', 2, False),
    ('special-builtins', 'exec nosuch_zz; echo no', '', 'sh: exec: line 1: nosuch_zz: not found\n', 127, True),
    ('special-builtins', 'echo x > ne; chmod -x ne; exec ./ne; echo no', '', 'sh: exec: line 1: ./ne: Permission denied\n', 126, True),
    ('special-builtins', '(exec nosuch_zz); echo $?; (exec ./dir); echo $?', '127\n126\n', 'sh: exec: line 1: nosuch_zz: not found\nsh: exec: line 1: ./dir: Permission denied\n', 0, True),
    ('special-builtins', "trap 'false; exit' EXIT; exit 3", '', '', 3, True),
    ('special-builtins', "(trap 'false; exit' EXIT; exit 4); echo $?; trap 'exit' EXIT; false", '4\n', '', 1, True),
    ('special-builtins', "trap '(exit 4)' EXIT; exit 3", '', '', 3, True),
    ('special-builtins', "trap 'echo $?; exit 1' EXIT; exit 3", '3\n', '', 1, True),
    ('special-builtins', "(exit 3; echo no); echo $?; ( (exit 4) ); echo $?; f() { (exit 2); }; f; echo $?; (trap 'exit 5' EXIT); echo $?", '3\n4\n2\n5\n', '', 0, True),
    ('special-builtins', 'x="it\'s a\nb"; y=$(set | grep -A1 "^x="); unset x; eval "$y"; printf \'%s\\n\' "$x"; x=\'$HOME `q` \\\'; y=$(set | grep "^x="); unset x; eval "$y"; printf \'%s\\n\' "$x"', "it's a\nb\n$HOME `q` \\\n", '', 0, True),
    ('special-builtins', 'alias a="echo \'x y\'"; s=$(alias a); unalias a; eval "alias $s"; a', '', 'sh: a: not found\n', 127, True),
    ('special-builtins', '(exec >/dev/null; echo hidden); echo shown; exec 4>f; echo four >&4; exec 4>&-; exec 4<f; read l <&4; echo $l; exec </dev/null; read x; echo $? "[$x]"', 'shown\nfour\n1 []\n', '', 0, True),
    # with two or more operands the first is always the action
    ('special-builtins', "trap 'echo x' INT; trap 1 INT; trap", "trap -- '1' INT\n", '', 0, False),
    # a lone operand resets that signal
    ('special-builtins', "trap 'echo x' USR1; trap USR1; trap", '', '', 0, False),
    ('builtins', 'cd dir; pwd | sed "s|$HOME|H|"; cd ..; pwd | sed "s|$HOME|H|"; echo $OLDPWD | sed "s|$HOME|H|"; cd dir; cd - | sed "s|$HOME|H|"', 'H/dir\nH\nH/dir\nH\n', '', 0, True),
    ('builtins', 'ln -s dir lnk; cd lnk; pwd | sed "s|$HOME|H|"; pwd -P | sed "s|$HOME|H|"; cd -P .; pwd | sed "s|$HOME|H|"', 'H/lnk\nH/dir\nH/dir\n', '', 0, True),
    ('builtins', 'ln -s dir lnk; cd -P lnk; pwd | sed "s|$HOME|H|"; cd -L ..; pwd | sed "s|$HOME|H|"; cd lnk/..; pwd | sed "s|$HOME|H|"', 'H/dir\nH\nH\n', '', 0, True),
    ('builtins', 'CDPATH=$HOME; cd /; cd dir | sed "s|$HOME|H|"; CDPATH=:/nonexist; cd /; cd $HOME; cd dir; pwd | sed "s|$HOME|H|"', 'H/dir\nH/dir\n', '', 0, True),
    ('builtins', 'cd /tmp; echo $PWD; cd //; pwd; cd ///; pwd; cd; pwd | sed "s|$HOME|H|"; cd dir/; pwd | sed "s|$HOME|H|"', '/tmp\n//\n/\nH\nH/dir\n', '', 0, True),
    ('builtins', 'while getopts ab:c o; do echo "$o:${OPTARG-unset}"; done; echo $OPTIND', '1\n', '', 0, True),
    ('builtins', 'set -- -abfoo -- -c; while getopts ab: o; do echo "$o:$OPTARG"; done; echo $OPTIND; shift $((OPTIND-1)); echo "$@"', 'a:\nb:foo\n3\n-c\n', '', 0, True),
    ('builtins', 'set -- -x; getopts :a o; echo "$o:$OPTARG"; set -- -a; OPTIND=1; getopts :a: o; echo "$o:$OPTARG"; OPTIND=1; getopts a: o 2>/dev/null; echo "$o:${OPTARG-unset}"', '?:x\n::a\n?:unset\n', '', 0, True),
    ('builtins', 'getopts ab o -b -a; echo $o; getopts ab o -b -a; echo $o; getopts ab o -b -a; echo $? $o', 'b\na\n1 b\n', '', 0, True),
    ('builtins', 'set -- a -b; getopts b o; echo $? $o $OPTIND; set -- -; getopts a o; echo $? $o $OPTIND', '1 b 1\n1 b 1\n', '', 0, True),
    ('builtins', 'set -- -a x; getopts a: o; echo "$OPTARG" $OPTIND; set -- -a -b; getopts ab o; OPTIND=1; getopts ab o; echo $o', 'x 3\na\n', '', 0, True),
    # OPTARG is empty after an option without argument
    ('builtins', 'set -- -a -b x -c; while getopts ab: o; do echo "$o:${OPTARG-unset}:$OPTIND"; done 2>/dev/null', 'a::2\nb:x:4\n?:unset:5\n', '', 0, False),
    ('builtins', 'printf \'a\\\\b c\\n\' | { read x y; echo "[$x][$y]"; }; printf \'a\\\\b c\\n\' | { read -r x y; printf \'[%s][%s]\\n\' "$x" "$y"; }', '[ab][c]\n[a\\b][c]\n', '', 0, True),
    ('builtins', 'printf \'a\\\\\\nb\\n\' | { read x; echo "[$x]"; }; printf \'a\\\\\\nb\\n\' | { read -r x; echo "[$x]"; }; printf \'a\\\\ b c\\n\' | { read x y; echo "[$x][$y]"; }', '[ab]\n[a\\]\n[a b][c]\n', '', 0, True),
    ('builtins', 'printf \'  lead  trail  \\n\' | { read x; echo "[$x]"; }; printf \' a \\n\' | { IFS=\' \' read x; echo "[$x]"; }', '[lead  trail]\n[a]\n', '', 0, True),
    ('builtins', 'printf \'a:b:c\\n\' | { IFS=: read x y; echo "[$x][$y]"; }; printf \'a::b\\n\' | { IFS=: read x y z; echo "[$x][$y][$z]"; }', '[a][b:c]\n[a][][b]\n', '', 0, True),
    ('builtins', 'printf \':a:\\n\' | { IFS=: read x y; echo "[$x][$y]"; }; printf \'a, b\\n\' | { IFS=\', \' read x y; echo "[$x][$y]"; }', '[][a]\n[a][b]\n', '', 0, True),
    ('builtins', 'printf \'x\\n\' | { read x y z; echo "[$x][${y-u}][${z-u}]"; }; printf \'a b c d\\n\' | { read x y; echo "[$x][$y]"; }', '[x][][]\n[a][b c d]\n', '', 0, True),
    ('builtins', 'umask 022; umask; umask -S; umask 077; umask -S; umask u=rwx,g=rx,o=; umask', '0022\nu=rwx,g=rx,o=rx\nu=rwx,g=,o=\n0027\n', '', 0, {'mksh': 'mksh prints the mask with three digits'}),
    ('builtins', 'umask 022; umask g+w; umask; umask o-r; umask; umask a=; umask; umask 022; umask +x; umask; umask 2; umask', '0002\n0006\n0777\n0022\n0002\n', '', 0, {'mksh': 'mksh prints the mask with three digits'}),
    ('builtins', 'sleep 0.1 & wait; echo $?; (exit 3) & p=$!; sleep 0.1; wait $p; echo $?; wait 99999; echo $?', '0\n3\n127\n', '', 0, True),
    ('builtins', 'sleep 5 & kill $!; wait $!; echo $?', '143\n', '', 0, {'mksh': 'mksh gives 0', 'yash': 'yash gives 384+n'}),
    ('builtins', 'kill -l 9; kill -l 15; kill -0 $$; echo $?', 'KILL\nTERM\n0\n', '', 0, True),
    ('builtins', "alias a='echo x'; alias a; unalias a; alias a 2>/dev/null; echo $?; alias a=1 b=2; unalias -a; alias", "a='echo x'\n1\n", '', 0, {'mksh': 'mksh prints values unquoted'}),
    ('builtins', 'type type | head -1; type export; type if', 'type is a shell builtin\nexport is a special shell builtin\nif is a shell keyword\n', '', 0, {'mksh': 'type is an alias in mksh', 'yash': 'yash words it otherwise'}),
    ('builtins', 'hash ls; hash -r; echo $?', '0\n', '', 0, True),
    ('builtins', 'let x=1+2 y=3; echo $x $?', '3 0\n', '', 0, {'yash': 'yash has no let'}),
    # an error in read gives status 2
    ('builtins', 'x=a; readonly x; read x <<EOF\nb\nEOF\necho $? $x', '2 a\n', 'sh: read: line 1: x: is read only\n', 0, False),
    # without job control the job table keeps no command text
    ('builtins', 'sleep 0.3 & jobs', '[1] + Running                   \n', '', 0, False),
    # read removes every trailing IFS character from the last field
    ('builtins', 'printf \'a:b::\\n\' | { IFS=: read x y; echo "[$x][$y]"; }', '[a][b]\n', '', 0, False),
    # read skips every IFS character at the start of a field when IFS begins with a space
    ('builtins', 'printf \' : a\\n\' | { IFS=\' :\' read x y; echo "[$x][$y]"; }', '[a][]\n', '', 0, False),
    # read needs a name
    ('builtins', 'printf \'x y\\n\' | { read; echo "[$REPLY]"; }', '[]\n', 'sh: read: line 1: arg count\n', 0, False),
    ('builtins', 'printf \'a b\\\\\\n c\\n\' | { read x y; echo "[$x][$y]"; }; printf \'\\\\\\\\\\n\' | { read x; echo "[$x]"; }; printf \'a\\\\:b:c\\n\' | { IFS=: read x y; echo "[$x][$y]"; }', '[a][b c]\n[\\]\n[a:b][c]\n', '', 0, True),
    ('builtins', 'printf \'a\\tb\\n\' | { IFS=\'\t\' read x y; echo "[$x][$y]"; }; printf \'a : b : \\n\' | { IFS=\' :\' read x y; echo "[$x][$y]"; }', '[a][b]\n[a][b]\n', '', 0, True),
    ('builtins', 'kill -l 130; kill -l 143; sleep 0.1 & a=$!; (exit 5) & b=$!; wait $a $b; echo $?; (exit 5) & b=$!; sleep 0.1 & a=$!; wait $b $a; echo $?', 'INT\nTERM\n5\n0\n', '', 0, True),
    ('builtins', '(sleep 0.1; exit 3) & wait %1; echo $?; (sleep 0.1; exit 2) & wait %%; echo $?; true & wait $!; echo $?; false & wait $!; echo $?', '3\n2\n0\n1\n', '', 0, True),
    ('builtins', 'set -- 1 2 3 4 5 6 7 8 9 0; echo ${#10} ${10:-x} ${11:-y}; set --; echo ${@:-empty} "${*:-e2}"; set -- a; echo ${@:+alt} ${*+alt2}', '1 0 y\nempty e2\nalt alt2\n', '', 0, True),
    ('builtins', 'mkdir -p p/q; ln -s p/q sq; cd sq/..; pwd | sed "s|$HOME|H|"; cd -P ../sq/..; pwd | sed "s|$HOME|H|"; cd /usr/../usr/./bin/; pwd', 'H\nH\n/usr/bin\n', "sh: cd: line 1: can't cd to ../sq/..\n", 0, True),
    ('builtins', 'CDPATH=/usr; cd bin; echo $?; pwd; cd ""; echo $?; pwd', '/usr/bin\n0\n/usr/bin\n/usr\n0\n/usr\n', '', 0, {'yash': 'yash stays where it is for an empty operand'}),
    # an unset OLDPWD is an empty target, which is the current directory
    ('builtins', 'unset OLDPWD; cd - >/dev/null; echo $?', '0\n', '', 0, False),
    ('builtins', 'set -- -a -- -b; while getopts ab o; do echo $o; done; echo $OPTIND; set -- -a x -b; OPTIND=1; while getopts ab o; do echo $o; done; echo $OPTIND', 'a\n3\na\n2\n', '', 0, True),
    ('builtins', 'set -- -cfoo -d bar; while getopts c:d: o; do echo "$o=$OPTARG"; done; set -- -c; OPTIND=1; getopts :c: o; echo "$o $OPTARG $?"; set -- -z; OPTIND=1; getopts :c: o; echo "$o $OPTARG $?"', 'c=foo\nd=bar\n: c 0\n? z 0\n', '', 0, True),
    ('builtins', 'f() { local OPTIND=1; while getopts a o; do echo "f$o"; done; }; f -a; f -a; getopts a o -a -a; getopts a o -a -a; getopts a o -a -a; echo $? $o $OPTIND', 'fa\nfa\n1 b 3\n', '', 0, True),
    ('builtins', 'set -- -- ; getopts a o; echo $? $OPTIND; set -- -a -; OPTIND=1; getopts a o; getopts a o; echo $? $o $OPTIND; set -- -3; OPTIND=1; getopts 3 o; echo $o', '1 2\n1 b 2\n3\n', '', 0, True),
    ('builtins', 'umask 0257; umask -S; umask 0777; umask -S; umask 0000; umask -S; umask 022; umask u-w,g+w; umask; umask a+rwx; umask; umask go-rwx; umask', 'u=rx,g=w,o=\nu=,g=,o=\nu=rwx,g=rwx,o=rwx\n0202\n0000\n0077\n', '', 0, {'mksh': 'mksh prints the mask with three digits'}),
    ('builtins', 'umask 022; umask a-x; umask; umask +r; umask; umask u=rwx,u-x; umask; umask 0022; (umask 077); umask', '0133\n0133\n0133\n0022\n', '', 0, {'mksh': 'mksh prints the mask with three digits'}),
    # The kill built-in runs in the shell's own process; test_kill_cases_from_every_source
    # runs these from a script file and from standard input too.
    ('kill', 'kill -0 $$\necho after\nkill -0 $$; echo same-line\nf() { kill -0 $$; echo in-f; }\nf\necho end', 'after\nsame-line\nin-f\nend\n', '', 0, True),
    ('kill', 'kill -l >/dev/full; echo $?; kill -l 9 >/dev/full; echo $?; kill -l 9 >/dev/null; echo $?', '1\n1\n0\n', '', 0, {'bash': 'bash does not check the writes of kill -l'}),
    ('kill', "trap 'echo term' TERM; trap 'echo hup' HUP; kill -s TERM $$; kill -s 1 $$; kill -s 0 $$; echo $?", 'term\nhup\n0\n', '', 0, True),
    ('kill', 'sleep 5 & kill -s KILL %1; wait $!; echo $?; sleep 5 & kill -s 9 $!; wait $!; echo $?', '137\n137\n', '', 0, {'yash': 'yash takes %1 only under job control and reports a death by signal n as 384+n'}),
    # -s takes the next word as the signal; alone it stays the bad name "s"
    ('kill', 'kill -s NOSUCH $$; echo $?; kill -s; echo $?; kill -s TERM; echo $?; kill -s %1 $$; echo $?', '1\n1\n1\n1\n', "kill: bad signal name 'NOSUCH'\nkill: bad signal name 's'\nkill: you need to specify whom to kill\nkill: bad signal name '%1'\n", 0, False),
    ('options', 'set -e; x=$(false); echo reached', '', '', 1, True),
    ('options', 'set -e; f() { false; echo inner; }; f || echo caught', 'inner\n', '', 0, True),
    ('options', 'set -e; false | true; echo reached; true | false; echo no', 'reached\n', '', 1, True),
    ('options', 'set -e; { false; echo no; }; echo no2', '', '', 1, True),
    ('options', 'set -e; while false; do :; done; until true; do :; done; x=1; ! x=2; false && true || true; echo reached', 'reached\n', '', 0, True),
    ('options', 'set -e; if (false; echo in-cond); then echo yes; fi', 'in-cond\nyes\n', '', 0, True),
    ('options', 'set -e; for i in 1; do false; done; echo no', '', '', 1, True),
    ('options', 'set -e; case x in x) false;; esac; echo no', '', '', 1, True),
    ('options', 'set -e; eval false; echo no', '', '', 1, True),
    ('options', 'set -x; x=$(echo a) ; echo "$x"; for i in 1; do :; done; f() { :; }; f a; echo "a b" \'c\' ', 'a\na b c\n', '+ echo a\n+ x=a\n+ echo a\n+ :\n+ f a\n+ :\n+ echo a b c\n', 0, True),
    ('options', "set -a; x=1; sh -c 'echo $x'; set +a; y=2; sh -c 'echo ${y-unexported}' ", '1\nunexported\n', '', 0, True),
    # status 2 and our message
    ('options', 'set -u; unset x; echo ${#x}', '', 'sh: x: parameter not set\n', 2, False),
    # status 2 and our message
    ('options', 'set -C; echo a > f; echo b > f; echo $?; cat f', '2\na\n', 'sh: cannot create f: File exists\n', 0, False),
    ('options', 'set -b; echo $- | grep -c b', '1\n', '', 0, True),
    ('options', 'set -m; echo $?', '0\n', '', 0, {'yash': 'yash needs a terminal for job control'}),
    # there is no option h
    ('options', 'set -h; echo $?', '', 'sh: set: line 1: illegal option -h\n', 2, False),
    # a failing subshell does not stop the shell
    ('options', 'set -e; (false; echo in-sub) ; echo after', 'after\n', '', 0, False),
    # a command substitution runs without errexit
    ('options', 'set -e; x=$(false; echo in); echo "[$x]"', '[in]\n', '', 0, False),
    ('options', 'set -e; true && false; echo no', '', '', 1, True),
    ('options', 'set -e; f() { true && false; }; f; echo no', '', '', 1, True),
    ('options', 'set -e; ! false && false; echo reached; echo $(false) reached; f() { return 3; }; f || echo $?', '', '', 1, True),
    ('options', 'set -e; cmd_zz() { false; }; if cmd_zz; then echo t; else echo f; fi; { true; false; } && echo no; echo yes', 'f\nyes\n', '', 0, True),
    ('aliases', "alias a='echo '\nalias b='c '\nalias c='echo C'\na b c", 'echo C echo C\n', '', 0, True),
    ('aliases', "alias a='echo ' n='' x='X'\na n x", 'X\n', '', 0, {'bash': 'bash checks no word after an empty alias'}),
    ('aliases', "alias foo='echo foo'\nalias bar='foo bar'\nbar\nalias r='r2'; alias r2='echo r2'\nr\nalias loop='loop x'\nalias loop", "foo bar\nr2\nloop='loop x'\n", '', 0, True),
    ('aliases', "alias e='echo'\nx=1 e hi; e e\nalias if='echo not-if'\nif true; then echo kw; fi", 'hi\ne\nkw\n', '', 0, True),
    ('aliases', 'alias ef=\'echo "\'\nef x"\nalias cmt=\'echo a #\'\ncmt b\nalias s=\'echo s;\'\ns s', ' x\na\ns\ns\n', '', 0, True),
    ('aliases', 'alias e=echo\nf() { e fn; }\nunalias e\nf\nalias e=echo; e same-line 2>/dev/null; echo $?', 'fn\n127\n', '', 0, True),
    ('aliases', "alias e=echo\n(e sub)\necho `e bq` $(e cs)\ncase x in x) e in-case;; esac\nalias lbr='{'\nlbr echo brace; }", 'sub\nbq cs\nin-case\nbrace\n', '', 0, True),
    ('syntax', '{ echo a; }}', '', 'sh: syntax error: end of file unexpected (expecting "}")\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'echo a;;', '', 'sh: syntax error: ";;" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'echo a & & echo b', '', 'sh: syntax error: "&" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', '| echo a', '', 'sh: syntax error: "|" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'echo a | | echo b', '', 'sh: syntax error: "|" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'if true; then echo a; else; fi', '', 'sh: syntax error: ";" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'fi', '', 'sh: syntax error: "fi" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'done', '', 'sh: syntax error: "done" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'esac', '', 'sh: syntax error: "esac" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', '}', '', 'sh: syntax error: "}" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', ')', '', 'sh: syntax error: ")" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', ';;', '', 'sh: syntax error: ";;" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'for i in a; do; done', '', 'sh: syntax error: ";" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'f()', '', 'sh: syntax error: end of file unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'if true; then :; fi fi', '', 'sh: syntax error: "fi" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    ('syntax', 'case x in x) ;; esac esac', '', 'sh: syntax error: "esac" unexpected\n', 2, {'mksh': 'mksh gives status 1 for a syntax error'}),
    # an empty body is a syntax error
    ('syntax', 'f() { }', '', 'sh: syntax error: "}" unexpected\n', 2, False),
    # tilde expansion in trimming patterns, quoted or not; the directory is no pattern
    ('parameters', 'HOME=/h; x=/h/foo; echo "${x#~}" ${x#~} "${x##~/}" ${x#\\~}', '/foo /foo foo /h/foo\n', '', 0, True),
    ('parameters', "HOME='/h*'; x=/hxx/q; echo ${x#~} \"${x#~}\"", '/hxx/q /hxx/q\n', '', 0, {'yash': 'yash takes the home directory as a pattern'}),
    # a plain exit keeps the EXIT trap's status only in the trap itself
    ('traps', 'trap "(:; exit) && echo ok" EXIT; false', 'ok\n', '', 1, {'mksh': "mksh's subshell keeps the trap's status"}),
    ('traps', 'trap "trap \\"exit\\" USR1; kill -USR1 \\$\\$; echo no" EXIT; (exit 3)', '', '', 0, {'mksh': 'mksh keeps the ending status', 'yash': 'yash keeps the ending status'}),
    # a subshell's EXIT trap writes where the subshell's output goes
    ('traps', 'eval "(trap \\"echo leaked\\" EXIT; :)" >/dev/null; f() { (trap "echo leaked" EXIT; :); }; f >/dev/null; echo end', 'end\n', '', 0, True),
    # a child forked by the EXIT trap is a shell of its own
    ('traps', 'trap "(set -o bad 2>/dev/null); echo \\$?; (trap \\"echo inner\\" EXIT; exit 3); echo \\$?" EXIT', '2\ninner\n3\n', '', 0, {'mksh': 'mksh gives 1 for a bad option and drops the status of a subshell in the trap'}),
    ('traps', 'set -e; trap "false; echo no" USR1; kill -USR1 $$; echo after', '', '', 1, True),
    ('traps', 'set -e; trap "false; echo no" EXIT; true', '', '', 1, True),
    ('grammar', 'f(){ while return 5; do :; done; }; f; echo $?; g(){ until return 6; do :; done; }; g; echo $?', '5\n6\n', '', 0, True),
    ('grammar', 'for x in a b; do (for y in c; do break 2; done; echo $x); done; for x in c d; do (break); echo $x; done', 'a\nb\nc\nd\n', '', 0, True),
    ('grammar', 'false; case a in a) echo $?;; esac; false; case a in b) ;; esac; echo $?; false; case a in a) ;; esac; echo $?', '1\n0\n0\n', '', 0, True),
    ('grammar', "alias e=''\nfalse\ne", '', '', 1, True),
    ('simple', 'x=1; x=2 y=$x :; echo $x $y; a=1; a=2 b=$a export c; echo $a $b', '2 2\n2 2\n', '', 0, True),
    # a program whose assignment names a read-only variable does not run: status 2, alone or in a pipeline
    ('simple', 'readonly r=1; r=2 /bin/echo no; echo $?; r=2 /bin/echo no | cat; echo $?; (r=2 /bin/echo no); echo $?', '2\n0\n2\n', 'sh: r: is read only\n' * 3, 0, False),
    ('redirections', 'cat <<EOF >/dev/null\n${x=1}$(printf "%05000d" 0)\nEOF\necho $x', '1\n', '', 0, {'bash': 'bash expands the here-document in a subshell'}),
    ('special', 'echo $((LINENO)) $((LINENO + 1))\nunset LINENO; echo "[$LINENO]"', '1 2\n[]\n', '', 0, {'mksh': 'mksh counts no lines in -c'}),
    # substitutions and pipelines of plain programs, nested and redirected
    ('substitution', 'echo $(echo $(echo $(echo deep))) "$(printf "%s\\n" a "b  c")"; f() { echo $(printf "[%s]" "$@"); }; f "a b" c', 'deep a\nb  c\n[a b][c]\n', '', 0, True),
    ('substitution', 'set -- 1 2; echo $(echo $# $1 ${2} ${3:-d} ${#1}) $(printf %s /x | wc -c | tr -d " "); x=$(ls /nonexist_zz 2>/dev/null); echo $?; x=$(nosuch_zz 2>/dev/null); echo $?', '2 1 2 d 1 2\n2\n127\n', '', 0, True),
    ('substitution', 'x=$(: $(echo run >> log)); y=$(printf %s $(echo r2 >> log; echo v)); echo q | cat $(echo - >> log; echo -); echo $y; cat log', 'q\nv\nrun\nr2\n-\n', '', 0, True),
    ('substitution', 'x=$(echo a | tr a b); y=$(cat <<EOF\nhd\nEOF\n); z=$(echo "$x" "$(echo in)" 2>&1 >/dev/null); echo "$x $y [$z]"', 'b hd []\n', '', 0, True),
    ('pipelines', 'echo a | cat | tr a b; printf "%s\\n" x y | sort -r | head -n 1; echo e | cat >/dev/null 2>&1; echo w | cat 1>&2 2>/dev/null; echo q | cat 2>&1 | tr q Q', 'b\ny\nQ\n', 'w\n', 0, True),
    # our messages and status 2 for a failed redirection of a pipeline's program
    ('pipelines', 'echo x | cat >/nonexist_zz/f 2>/dev/null; echo $?; echo x | cat </nonexist_zz 2>/dev/null; echo $?; nosuch_zz 2>/dev/null | cat; echo $?', '2\n2\n0\n', 'sh: cannot create /nonexist_zz/f: nonexistent directory\nsh: cannot open /nonexist_zz: no such file\n', 0, False),
    # bytes of UTF-8 text or values that equal the shell's own marker bytes, before or inside arithmetic
    ('arith', 'x=Á$((1+2)) y=ā$((2)); echo "$x $y"; z=$(printf "\\201")$((3)); [ "$z" = "$(printf "\\2013")" ] && echo same; z=$(printf "\\206")$((4)); [ "$z" = "$(printf "\\2064")" ] && echo same2', 'Á3 ā2\nsame\nsame2\n', '', 0, {'yash': 'yash takes no bytes above 127 in the C locale'}),
    # a marker byte inside the expression is no operator: the error and status 2
    ('arith', 'x=$(printf "\\206"); (y=$((1 $x+2)); echo reached) 2>/dev/null; echo $?', '2\n', '', 0, False),
]


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_posix_case(tree, tmp_path, case):
    check_case(tree, tmp_path, case)


PEER_CASES = peer_cases(CASES)


@pytest.mark.parametrize("peer,case", PEER_CASES,
                         ids=[f"{p}-{case_id(c)}" for p, c in PEER_CASES])
def test_posix_case_under_peer(peer, tmp_path, case):
    check_case_under_peer(peer, tmp_path, case)


KILL_CASES = [c for c in CASES if c[0] == 'kill']


@pytest.mark.parametrize("source", ["file", "stdin"])
@pytest.mark.parametrize("case", KILL_CASES, ids=[case_id(c) for c in KILL_CASES])
def test_kill_cases_from_every_source(tree, tmp_path, case, source):
    # A script file is read in blocks into the shell's own input buffer,
    # which the built-in must leave alone.
    _, script, stdout, stderr, status, _ = case
    make_fixture(tmp_path)
    if source == "file":
        (tmp_path / "script").write_text(script + "\n")
        r = sh(tree, "script", cwd=tmp_path, env=shell_env(tmp_path))
    else:
        r = sh(tree, input=(script + "\n").encode(), cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (stdout, stderr, status)


def test_messages_name_the_line_of_a_lone_command_in_braces(tree, tmp_path):
    script = tmp_path / "braces.sh"
    script.write_text("{\n  nosuch_zz\n}\nf() {\n  nosuch_yy\n}\nf\n")
    r = sh(tree, script, cwd=tmp_path, env=shell_env(tmp_path))
    assert r.stderr.decode() == (f"{script}: line 2: nosuch_zz: not found\n"
                                 f"{script}: line 5: nosuch_yy: not found\n")


# A syntax error found when a command runs names the command's line; one
# found while reading names the line being read.
RUN_TIME_SYNTAX_ERRORS = [
    # a failed redirection of a regular built-in: status 2, the script goes on
    ("x=a\nif true; then\n  echo >&$x\nfi\necho $?\n", "line 3: syntax error: Bad fd number", "2\n", 0),
    ("if true; then\n  echo $((1+))\nfi\n", "line 2: syntax error: 1+", "", 2),
    ("\n\necho $(( 1 +\n 2 ++ ))\n", "line 3: syntax error:  1 +\n 2 ++ ", "", 2),
    ("echo a\n\nif true\nthen\n  echo b\n", 'line 6: syntax error: end of file unexpected (expecting "fi")',
     "a\n", 2),
]


@pytest.mark.parametrize("text,message,stdout,status", RUN_TIME_SYNTAX_ERRORS)
def test_syntax_errors_name_the_line(tree, tmp_path, text, message, stdout, status):
    (tmp_path / "s.sh").write_text(text)
    r = sh(tree, "s.sh", cwd=tmp_path, env=shell_env(tmp_path))
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (stdout, f"s.sh: {message}\n", status)


@pytest.mark.parametrize("levels", [1500])
def test_deep_command_substitutions_run_or_end_in_an_error(tree, tmp_path, levels):
    # Substitutions of plain programs nested inside each other: either the
    # innermost word comes out, or the level that goes too deep fails as a
    # child would, with its message, and gives nothing.
    script = (f"o=$(printf '%0{levels}d' 0 | sed 's/0/$(echo /g'); "
              f"c=$(printf '%0{levels}d' 0 | tr 0 ')'); eval \"echo $o d $c\"")
    r = sh(tree, "-c", script, cwd=tmp_path, env=shell_env(tmp_path), timeout=120)
    if r.stderr:
        assert r.stderr.endswith(b"nesting too deep\n") and r.returncode in (0, 2), r.stderr[-300:]
    else:
        assert (r.stdout, r.returncode) == (b"d\n", 0)


def test_an_interactive_shell_names_the_line_of_an_error_in_a_file(tree, tmp_path):
    # The ENV file and a sourced file name the error's line; a command
    # typed at the prompt, or given to eval there, names none.
    (tmp_path / "envf").write_text("echo E1\nshift 5\necho E2\n")
    (tmp_path / "srcf").write_text("echo S1\n\nshift 6\n")
    r = sh(tree, "-i", input=b'shift 7\n. ./srcf\neval "shift 8"\necho st-$?\n', cwd=tmp_path,
           env=shell_env(tmp_path, {"PS1": "", "PS2": "", "ENV": "envf"}))
    assert r.stderr.decode() == ("sh: shift: line 2: can't shift that many\n"
                                 "sh: shift: can't shift that many\n"
                                 "sh: shift: line 3: can't shift that many\n"
                                 "sh: shift: can't shift that many\n")
    assert r.stdout.decode().endswith("E1\nS1\nst-2\n") and r.returncode == 0
