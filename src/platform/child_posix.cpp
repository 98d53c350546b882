/*
 * Runs a child process through posix_spawn and collects its exit status and captured output. Each
 * captured stream has a pipe and a reader thread that appends to a buffer in State until the pipe
 * ends, so a child that writes a lot does not block on a full pipe. Waiting first reaps the
 * process, then joins the readers, and only then copies the result. The reaped flag decides
 * whether the pid may still be signalled or waited for.
 */
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.hpp"

extern char** environ;

namespace platform {

namespace {

// -1 marks an end that was not opened; start tests for it before closing an end or starting a
// reader.
struct Pipe
{
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe()
{
    int fds[2];
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // hold back the end of the stream. The dup2 copy made for the child does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw OsError("pipe2", errno);
    return {fds[0], fds[1]};
}

std::vector<std::string> child_environment(const ChildOptions& options)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
        auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    // A value, even an empty one, replaces the inherited variable; an absent value removes it.
    for (const auto& [name, value] : options.env) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

} // namespace

// Lives behind a pointer so that its address survives moves of Child, since the reader threads
// hold that address. The mutex guards out and err. The pid and the flags are written without it,
// so calls that use them must not overlap.
struct Child::State
{
    pid_t pid = -1;
    bool reaped = false;
    bool killed_by_us = false;
    int status = 0;
    std::thread out_reader;
    std::thread err_reader;
    mutable std::mutex mutex;
    std::string out;
    std::string err;

    void drain(int fd, std::string State::*buffer)
    {
        char chunk[65536];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // Locked only after the blocking read has returned, so output_so_far can get in while
            // the child is silent.
            std::lock_guard lock(mutex);
            (this->*buffer).append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }

    // Returns once all write ends are closed, including those held by processes the child started
    // with the same stream.
    void join_readers()
    {
        if (out_reader.joinable())
            out_reader.join();
        if (err_reader.joinable())
            err_reader.join();
    }

    // Exit status 3 gives exit_code 3; death by a signal gives -1 with killed set.
    ChildResult result() const
    {
        ChildResult r;
        std::lock_guard lock(mutex);
        r.out = out;
        r.err = err;
        if (WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.exit_code = -1;
            r.killed = true;
        }
        if (killed_by_us)
            r.killed = true;
        return r;
    }
};

Child::Child() noexcept = default;
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept
{
    // Without this test, self-assignment would move the state into previous and kill the child
    // being kept.
    if (this != &other) {
        // Takes over the old child; leaving the block destroys previous, which kills and reaps
        // that child.
        Child previous(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child()
{
    if (!state_)
        return;
    try {
        if (!state_->reaped) {
            // Killing first keeps the wait from lasting as long as the child would choose to run.
            kill();
            wait();
        }
        state_->join_readers();
    } catch (...) {
    }
}

Child Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ChildOptions& options)
{
    auto state = std::make_unique<State>();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard
    {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
    } actions_guard{&actions};

    // The child reads end of file at once instead of sharing this process's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    Pipe out_pipe;
    Pipe err_pipe;
    auto plan = [&](StreamMode mode, int target, Pipe& pipe) {
        switch (mode) {
        case StreamMode::capture:
            pipe = make_pipe();
            posix_spawn_file_actions_adddup2(&actions, pipe.write_end, target);
            break;
        case StreamMode::null_device:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
            break;
        case StreamMode::closed:
            posix_spawn_file_actions_addclose(&actions, target);
            break;
        case StreamMode::inherit:
            break;
        }
    };
    plan(options.stdout_mode, STDOUT_FILENO, out_pipe);
    plan(options.stderr_mode, STDERR_FILENO, err_pipe);
    // The folder changes in the child before the program is executed, so a relative program path
    // is resolved from there.
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    // argv and envp point into these strings, so the vectors must stay unchanged until posix_spawn
    // returns.
    std::vector<std::string> arg_copies = args;
    for (auto& arg : arg_copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_entries = child_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env_entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A child starts with no signal blocked, whatever this process blocks for its interrupt watcher.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    struct AttributesGuard
    {
        posix_spawnattr_t* attributes;
        ~AttributesGuard() { posix_spawnattr_destroy(attributes); }
    } attributes_guard{&attributes};
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // The empty mask has no effect unless this flag is set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), envp.data());
    // Our write ends must go, or the readers would never see the end of the stream and wait would
    // hang.
    for (int fd : {out_pipe.write_end, err_pipe.write_end})
        if (fd >= 0)
            ::close(fd);
    if (rc != 0) {
        // No reader exists yet to close the read ends, so the failure path does it.
        for (int fd : {out_pipe.read_end, err_pipe.read_end})
            if (fd >= 0)
                ::close(fd);
        throw OsError("posix_spawn " + program_text, rc);
    }
    state->pid = pid;
    State* raw = state.get();
    if (out_pipe.read_end >= 0)
        state->out_reader = std::thread([raw, fd = out_pipe.read_end] { raw->drain(fd, &State::out); });
    if (err_pipe.read_end >= 0)
        state->err_reader = std::thread([raw, fd = err_pipe.read_end] { raw->drain(fd, &State::err); });

    Child child;
    child.state_ = std::move(state);
    return child;
}

long Child::pid() const noexcept
{
    return state_ ? static_cast<long>(state_->pid) : -1;
}

void Child::kill() noexcept
{
    // A reaped pid may already belong to another process, and a pid of zero or below would address
    // a group.
    if (state_ && !state_->reaped && state_->pid > 0) {
        if (::kill(state_->pid, SIGKILL) == 0)
            state_->killed_by_us = true;
    }
}

// True means the signal was sent, not that the child has ended; a wait is still needed.
bool Child::interrupt() noexcept
{
    return state_ && !state_->reaped && state_->pid > 0 && ::kill(state_->pid, SIGINT) == 0;
}

bool Child::terminate() noexcept
{
    return state_ && !state_->reaped && state_->pid > 0 && ::kill(state_->pid, SIGTERM) == 0;
}

ChildResult Child::wait()
{
    if (!state_)
        return {};
    // Already reaped on a second call, which then returns the same result again.
    while (!state_->reaped) {
        pid_t got = ::waitpid(state_->pid, &state_->status, 0);
        if (got == state_->pid)
            state_->reaped = true;
        else if (got < 0 && errno != EINTR)
            throw OsError("waitpid", errno);
    }
    state_->join_readers();
    return state_->result();
}

// Polls about every 5 ms and checks the child before the clock, so a zero or negative limit still
// gets one look. With 12 ms the looks fall near 0, 5, 10 and 15, and the last gives up. nullopt
// leaves the child running; the limit does not cover joining the readers.
std::optional<ChildResult> Child::wait_for(std::chrono::milliseconds limit)
{
    if (!state_)
        return ChildResult{};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state_->reaped) {
        pid_t got = ::waitpid(state_->pid, &state_->status, WNOHANG);
        if (got == state_->pid) {
            state_->reaped = true;
            break;
        }
        if (got < 0 && errno != EINTR)
            throw OsError("waitpid", errno);
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state_->join_readers();
    return state_->result();
}

// Copies what stdout has delivered so far, which may stop in the middle of a line.
std::string Child::output_so_far() const
{
    if (!state_)
        return {};
    std::lock_guard lock(state_->mutex);
    return state_->out;
}

} // namespace platform
