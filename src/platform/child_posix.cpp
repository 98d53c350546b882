#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/detail/child_output.hpp"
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

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// The child's standard streams and folder, as posix_spawn sets them up in the child.
class SpawnActions
{
public:
    SpawnActions()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }

    // The pipe made for a captured stream, whose ends the caller closes; none for the other modes.
    Pipe plan(StreamMode mode, int target)
    {
        Pipe pipe;
        switch (mode) {
        case StreamMode::capture:
            pipe = make_pipe();
            posix_spawn_file_actions_adddup2(&actions_, pipe.write_end, target);
            break;
        case StreamMode::null_device:
            posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
            break;
        case StreamMode::closed:
            posix_spawn_file_actions_addclose(&actions_, target);
            break;
        case StreamMode::inherit:
            break;
        }
        return pipe;
    }

    void change_folder(const std::filesystem::path& folder)
    {
        posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    }

    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A child starts with no signal blocked, whatever this process blocks for its interrupt watcher.
class SpawnAttributes
{
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attributes_);
        sigset_t no_signals;
        sigemptyset(&no_signals);
        posix_spawnattr_setsigmask(&attributes_, &no_signals);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The null-ended array of pointers that posix_spawn takes; `texts` must outlive it.
std::vector<char*> null_ended(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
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

struct Child::State : detail::ChildOutput
{
    pid_t pid = -1;
    bool reaped = false;
    bool killed_by_us = false;
    int status = 0;

    void drain(int fd, std::string ChildOutput::*buffer)
    {
        char chunk[65536];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            append(buffer, std::string_view(chunk, static_cast<std::size_t>(got)));
        }
        ::close(fd);
    }

    void start_readers(const Pipe& out_pipe, const Pipe& err_pipe)
    {
        if (out_pipe.read_end >= 0)
            out_reader = std::thread([this, fd = out_pipe.read_end] { drain(fd, &ChildOutput::out); });
        if (err_pipe.read_end >= 0)
            err_reader = std::thread([this, fd = err_pipe.read_end] { drain(fd, &ChildOutput::err); });
    }

    ChildResult result() const
    {
        ChildResult r = streams();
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

void Child::StateDeleter::operator()(State* state) const noexcept
{
    delete state;
}

Child Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ChildOptions& options)
{
    auto state = std::make_unique<State>();

    SpawnActions actions;
    Pipe out_pipe = actions.plan(options.stdout_mode, STDOUT_FILENO);
    Pipe err_pipe = actions.plan(options.stderr_mode, STDERR_FILENO);
    if (options.working_dir)
        actions.change_folder(*options.working_dir);

    std::string program_text = program.string();
    std::vector<std::string> arguments{program_text};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv = null_ended(arguments);
    std::vector<std::string> env_entries = child_environment(options);
    std::vector<char*> envp = null_ended(env_entries);

    SpawnAttributes attributes;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    close_all({out_pipe.write_end, err_pipe.write_end});
    if (rc != 0) {
        close_all({out_pipe.read_end, err_pipe.read_end});
        throw OsError("posix_spawn " + program_text, rc);
    }
    state->pid = pid;
    state->start_readers(out_pipe, err_pipe);

    Child child;
    child.state_.reset(state.release());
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

std::string Child::output_so_far() const
{
    if (!state_)
        return {};
    return state_->out_so_far();
}

} // namespace platform
