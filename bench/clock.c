// SPDX-License-Identifier: GPL-2.0-or-later
/* Runs a program once and appends what the run cost to a file:
 *
 *   clock FILE PROGRAM [ARG...]
 *
 * writes "NANOSECONDS MAXRSS-KIB STATUS\n": the wall time from just before
 * the fork to just after the wait, the child's peak resident memory and
 * its exit status (128 + the signal for a signalled child). The program
 * inherits the environment and the descriptors; bench/run measures the tool
 * and the floor through it alike, so the fork and exec cost both the same. */
#define _GNU_SOURCE /* wait4 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("usage: clock FILE PROGRAM [ARG...]\n", stderr);
		return 2;
	}
	FILE *record = fopen(argv[1], "a");
	if (record == NULL) {
		perror(argv[1]);
		return 2;
	}
	struct timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t pid = fork();
	if (pid == 0) {
		execv(argv[2], argv + 2);
		perror(argv[2]);
		_exit(127);
	}
	int status;
	struct rusage usage;
	if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
		perror("clock");
		return 2;
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	fprintf(record, "%lld %ld %d\n", ns, usage.ru_maxrss, code);
	return fclose(record) == 0 ? 0 : 2;
}
