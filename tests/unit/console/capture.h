// Captures what the console writes to fd 1 or 2 by pointing the descriptor at a temp file.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

class captured_fd
{
  public:
    explicit captured_fd(int fd) : fd_(fd)
    {
        file_ = tmpfile();
        saved_ = dup(fd_);
        if (file_)
            dup2(fileno(file_), fd_);
    }
    ~captured_fd()
    {
        restore();
        if (file_)
            fclose(file_);
    }
    bool ok() const
    {
        return file_ && saved_ >= 0;
    }
    // Everything written so far; puts the descriptor back first.
    std::string text()
    {
        restore();
        std::string out;
        if (!file_)
            return out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
};
