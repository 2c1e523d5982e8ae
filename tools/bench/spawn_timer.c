/* Starts each given command line many times, interleaved, and prints the
 * mean wall time of one start. Lines are separated by "--".
 *   spawn_timer ROUNDS cmd1 args... -- cmd2 args... */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    int rounds = atoi(argv[1]);
    char** cmds[16];
    double total[16] = {0};
    int n = 0;
    cmds[n++] = argv + 2;
    for (int i = 2; i < argc && n < 16; i++)
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            cmds[n++] = argv + i + 1;
        }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    for (int r = 0; r < rounds; r++)
        for (int c = 0; c < n; c++) {
            double t0 = now();
            pid_t pid;
            int status;
            if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0)
                return 1;
            waitpid(pid, &status, 0);
            total[c] += now() - t0;
        }
    for (int c = 0; c < n; c++)
        printf("%.4f\n", total[c] / rounds * 1000.0);
    return 0;
}
