/*
 * Test helpers that run a program to its end and write input files readable by everyone.
 * runProgram forks, sends the child's stdout and stderr into one pipe, and optionally drops the
 * child to another uid before the exec. The parent then reads until EOF and reaps the child for
 * its exit code.
 */
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, int uid) {
    RunResult r;
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program; dup2 gives it fds 1 and 2
    // without the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
        // Groups and gid are changed first, because after setuid the child could no longer change
        // them; the gid is set equal to the uid. Exit 126 marks a setup failure and 127 a failed
        // exec.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must close its write end, or read never sees EOF.
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) r.output.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    // A failed fork leaves exitCode at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // chmod overrides the umask, so a child running as another uid can read the file.
    chmod(path.c_str(), 0644);
    return path;
}
