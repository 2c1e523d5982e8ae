/* A stand-in for the programs init starts: appends one JSON record of how it
 * was started (argument vector, process ids, terminals, environment, time)
 * to the file named by $KX_RECORD or else /kx/rec.log, then carries out the
 * steps its arguments ask for:
 *   sleep:SECONDS   wait (fractions allowed)
 *   signal:N        send signal N to process 1
 *   print:TEXT      write TEXT and a newline to standard output
 *   readline        read standard input up to a newline or its end
 *   pause           wait for ever
 *   spawn:SECONDS   start a child that records itself as "spawned" after
 *                   SECONDS, and go on without waiting for it (it is left
 *                   to init once this ends)
 *   exit:N          end with status N (default 0)
 * Built by the tests with the host's C compiler. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static void put_string(FILE* f, const char* s)
{
    fputc('"', f);
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            fprintf(f, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(f, "\\u%04x", c);
        else
            fputc(c, f);
    }
    fputc('"', f);
}

static void put_link(FILE* f, const char* key, const char* path)
{
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    fprintf(f, ", \"%s\": ", key);
    put_string(f, buf);
}

/* Field 7 of /proc/self/stat: the controlling terminal's device, 0 for none. */
static long controlling_tty(void)
{
    char buf[1024];
    int fd = open("/proc/self/stat", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char* p = strrchr(buf, ')');
    if (!p)
        return -1;
    char state;
    long ppid, pgrp, session, tty;
    if (sscanf(p + 2, "%c %ld %ld %ld %ld", &state, &ppid, &pgrp, &session, &tty) != 5)
        return -1;
    return tty;
}

int main(int argc, char** argv)
{
    const char* path = getenv("KX_RECORD");
    if (!path)
        path = "/kx/rec.log";
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        strcpy(cwd, "?");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);

    char* text = NULL;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    fputs("{\"argv\": [", f);
    for (int i = 0; i < argc; i++) {
        if (i)
            fputs(", ", f);
        put_string(f, argv[i]);
    }
    fprintf(f, "], \"pid\": %d, \"ppid\": %d, \"sid\": %d, \"pgid\": %d, \"ctty\": %ld", getpid(),
            getppid(), getsid(0), getpgid(0), controlling_tty());
    fprintf(f, ", \"time\": %ld.%09ld, \"cwd\": ", (long)now.tv_sec, now.tv_nsec);
    put_string(f, cwd);
    put_link(f, "stdin", "/proc/self/fd/0");
    put_link(f, "stdout", "/proc/self/fd/1");
    fputs(", \"env\": {", f);
    for (char** e = environ; *e; e++) {
        char* eq = strchr(*e, '=');
        if (!eq)
            continue;
        *eq = '\0';
        if (e != environ)
            fputs(", ", f);
        put_string(f, *e);
        fputs(": ", f);
        put_string(f, eq + 1);
        *eq = '=';
    }
    fputs("}}\n", f);
    fclose(f);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        if (write(fd, text, size) != (ssize_t)size)
            return 99;
        close(fd);
    }
    free(text);

    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        char* value = strchr(arg, ':');
        value = value ? value + 1 : "";
        if (strncmp(arg, "sleep:", 6) == 0) {
            double s = atof(value);
            struct timespec t = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
            while (nanosleep(&t, &t) != 0) {
            }
        } else if (strncmp(arg, "signal:", 7) == 0) {
            kill(1, atoi(value));
        } else if (strncmp(arg, "print:", 6) == 0) {
            printf("%s\n", value);
            fflush(stdout);
        } else if (strcmp(arg, "readline") == 0) {
            char c;
            while (read(0, &c, 1) == 1 && c != '\n') {
            }
        } else if (strncmp(arg, "spawn:", 6) == 0) {
            if (fork() == 0) {
                usleep((useconds_t)(atof(value) * 1e6));
                execl(argv[0], argv[0], "spawned", (char*)NULL);
                _exit(127);
            }
        } else if (strcmp(arg, "pause") == 0) {
            for (;;)
                pause();
        } else if (strncmp(arg, "exit:", 5) == 0) {
            return atoi(value);
        }
    }
    return 0;
}
