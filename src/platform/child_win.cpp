#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <windows.h>

#include "platform/detail/child_output.hpp"
#include "platform/detail/win_handle.hpp"
#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

[[noreturn]] void throw_last(std::string_view call)
{
    throw OsError(call, static_cast<int>(::GetLastError()));
}

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes count only before a
// quote, where they are doubled and the quote escaped.
void append_argument(std::wstring& line, std::wstring_view arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows: trailing backslashes must not escape it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    // The program name is parsed by other rules (no escapes, quotes only delimit); a Windows path
    // holds no quote, so plain quoting is exact.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& arg : args) {
        line += L' ';
        append_argument(line, widen(arg));
    }
    return line;
}

struct NameLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_LESS_THAN;
    }
};

// The parent's environment with the changes applied, as CreateProcessW wants it: "name=value"
// entries sorted by name without regard to case, each ended by a null, the whole ended by another.
std::wstring environment_block(const ChildOptions& options)
{
    std::map<std::wstring, std::wstring, NameLess> entries;
    std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> parent(::GetEnvironmentStringsW(),
                                                                          &::FreeEnvironmentStringsW);
    for (const wchar_t* entry = parent.get(); entry != nullptr && *entry != L'\0';) {
        std::wstring_view text(entry);
        entry += text.size() + 1;
        // Names like "=C:" (the current folder of each drive) start with '='.
        auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos)
            continue;
        entries.emplace(std::wstring(text.substr(0, eq)), std::wstring(text));
    }
    for (const auto& [name, value] : options.env) {
        std::wstring wide_name = widen(name);
        if (wide_name.empty() || wide_name.find(L'=', 1) != std::wstring::npos)
            throw OsError("environment variable name \"" + name + "\"", ERROR_INVALID_PARAMETER);
        if (value)
            entries.insert_or_assign(wide_name, wide_name + L"=" + widen(*value));
        else
            entries.erase(wide_name);
    }
    std::wstring block;
    for (const auto& [name, entry] : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty())
        block += L'\0';
    return block;
}

OwnedHandle open_null_device(DWORD access)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle device = own_handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device)
        throw_last("CreateFileW(NUL)");
    return device;
}

// The child's end of one standard stream, and the parent's end when it is captured.
struct StreamPlan
{
    OwnedHandle child_end;
    OwnedHandle parent_end;
};

StreamPlan plan_stream(StreamMode mode, DWORD which)
{
    StreamPlan plan;
    switch (mode) {
    case StreamMode::capture: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, nullptr, 65536))
            throw_last("CreatePipe");
        plan.parent_end.reset(read_end);
        plan.child_end.reset(write_end);
        if (!::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            throw_last("SetHandleInformation");
        break;
    }
    case StreamMode::null_device:
        plan.child_end = open_null_device(GENERIC_WRITE);
        break;
    case StreamMode::closed:
        break;
    case StreamMode::inherit: {
        // An inheritable copy, so the handle list below can name it without touching our own.
        HANDLE own = ::GetStdHandle(which);
        HANDLE process = ::GetCurrentProcess();
        HANDLE copy = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(process, own, process, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            plan.child_end.reset(copy);
        break;
    }
    }
    return plan;
}

// Limits inheritance to the handles named, so a child never gets a lock file or a pipe of a
// sibling that happens to be inheritable at the moment.
class HandleList
{
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size / sizeof(std::max_align_t) + 1);
        auto* list = attributes();
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            throw_last("InitializeProcThreadAttributeList");
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            throw_last("UpdateProcThreadAttribute");
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList()
    {
        if (initialised_)
            ::DeleteProcThreadAttributeList(attributes());
    }

    LPPROC_THREAD_ATTRIBUTE_LIST attributes()
    {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<HANDLE> handles_; // must outlive the list, which points into it
    std::vector<std::max_align_t> storage_;
    bool initialised_ = false;
};

// How the child is created: its standard handles, the handles it may inherit and its flags.
class StartPlan
{
public:
    explicit StartPlan(const ChildOptions& options)
        : input_(open_null_device(GENERIC_READ)), output_(plan_stream(options.stdout_mode, STD_OUTPUT_HANDLE)),
          error_(plan_stream(options.stderr_mode, STD_ERROR_HANDLE)), handle_list_(inherited())
    {
        startup_.StartupInfo.cb = sizeof startup_;
        startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup_.StartupInfo.hStdInput = input_.get();
        // A closed stream is a null handle: the child starts without it.
        startup_.StartupInfo.hStdOutput = output_.child_end.get();
        startup_.StartupInfo.hStdError = error_.child_end.get();
        startup_.lpAttributeList = handle_list_.attributes();
        flags_ = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
        if (options.no_window)
            flags_ |= CREATE_NO_WINDOW;
        if (options.new_process_group)
            flags_ |= CREATE_NEW_PROCESS_GROUP;
    }

    STARTUPINFOW* startup() { return &startup_.StartupInfo; }
    DWORD flags() const { return flags_; }

    // Our copies of the child's ends must go once it runs, or the readers would never see the end
    // of the pipe; the parent's ends of captured streams are handed over.
    std::pair<OwnedHandle, OwnedHandle> take_parent_ends()
    {
        output_.child_end.reset();
        error_.child_end.reset();
        return {std::move(output_.parent_end), std::move(error_.parent_end)};
    }

private:
    std::vector<HANDLE> inherited() const
    {
        std::vector<HANDLE> handles{input_.get()};
        for (const auto* plan : {&output_, &error_})
            if (plan->child_end)
                handles.push_back(plan->child_end.get());
        return handles;
    }

    OwnedHandle input_;
    StreamPlan output_;
    StreamPlan error_;
    HandleList handle_list_;
    STARTUPINFOEXW startup_{};
    DWORD flags_ = 0;
};

PROCESS_INFORMATION create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ChildOptions& options, StartPlan& plan)
{
    std::wstring line = command_line(program, args);
    std::wstring environment = environment_block(options);
    std::wstring folder = options.working_dir ? options.working_dir->native() : std::wstring();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, plan.flags(), environment.data(),
                          options.working_dir ? folder.c_str() : nullptr, plan.startup(), &info)) {
        // Read before the message is built: converting the name may overwrite it.
        int code = static_cast<int>(::GetLastError());
        throw OsError("CreateProcessW " + path_to_utf8(program), code);
    }
    ::CloseHandle(info.hThread);
    return info;
}

} // namespace

struct Child::State : detail::ChildOutput
{
    OwnedHandle process;
    DWORD pid = 0;
    bool ended = false;
    bool killed_by_us = false;
    DWORD exit_code = 0;

    void drain(OwnedHandle pipe, std::string ChildOutput::*buffer)
    {
        char chunk[65536];
        for (;;) {
            DWORD got = 0;
            // A broken pipe is the normal end: every writer has closed.
            if (!::ReadFile(pipe.get(), chunk, sizeof chunk, &got, nullptr) || got == 0)
                break;
            append(buffer, std::string_view(chunk, got));
        }
    }

    void start_readers(OwnedHandle out_pipe, OwnedHandle err_pipe)
    {
        if (out_pipe)
            out_reader = std::thread(
                [this, pipe = std::move(out_pipe)]() mutable { drain(std::move(pipe), &ChildOutput::out); });
        if (err_pipe)
            err_reader = std::thread(
                [this, pipe = std::move(err_pipe)]() mutable { drain(std::move(pipe), &ChildOutput::err); });
    }

    // After the process handle is signalled.
    void collect_exit_code()
    {
        if (!::GetExitCodeProcess(process.get(), &exit_code))
            throw_last("GetExitCodeProcess");
        ended = true;
    }

    ChildResult result() const
    {
        ChildResult r = streams();
        r.exit_code = static_cast<int>(exit_code);
        r.killed = killed_by_us;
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
    StartPlan plan(options);
    PROCESS_INFORMATION info = create_process(program, args, options, plan);
    state->process.reset(info.hProcess);
    state->pid = info.dwProcessId;
    // From here on the owner kills the child should anything below fail.
    Child child;
    child.state_.reset(state.release());
    auto [out_pipe, err_pipe] = plan.take_parent_ends();
    child.state_->start_readers(std::move(out_pipe), std::move(err_pipe));
    return child;
}

long Child::pid() const noexcept
{
    return state_ ? static_cast<long>(state_->pid) : -1;
}

void Child::kill() noexcept
{
    // Exit code -1 (as an unsigned DWORD), matching what the POSIX side reports for a killed child.
    if (state_ && !state_->ended && state_->process) {
        if (::TerminateProcess(state_->process.get(), static_cast<UINT>(-1)))
            state_->killed_by_us = true;
    }
}

// A console control event reaches a whole console or process group, not one child; nothing here
// needs it on Windows.
bool Child::interrupt() noexcept
{
    return false;
}

bool Child::terminate() noexcept
{
    return false;
}

ChildResult Child::wait()
{
    if (!state_)
        return {};
    if (!state_->ended) {
        if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0)
            throw_last("WaitForSingleObject");
        state_->collect_exit_code();
    }
    state_->join_readers();
    return state_->result();
}

std::optional<ChildResult> Child::wait_for(std::chrono::milliseconds limit)
{
    if (!state_)
        return ChildResult{};
    if (!state_->ended) {
        auto count = limit.count() < 0 ? 0 : limit.count();
        // INFINITE is a value of its own: anything longer waits just short of it.
        DWORD timeout = count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count);
        DWORD got = ::WaitForSingleObject(state_->process.get(), timeout);
        if (got == WAIT_TIMEOUT)
            return std::nullopt;
        if (got != WAIT_OBJECT_0)
            throw_last("WaitForSingleObject");
        state_->collect_exit_code();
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
