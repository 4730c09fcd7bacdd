// Starts a card host as its own process for a test or a benchmark and stops it.
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// The watchdog for a departed client's clean-up: far past what a loaded
// machine takes, reached only when the clean-up never comes.
constexpr auto kClientGoneLimit = std::chrono::seconds(60);

// An exec argument vector over `args`, which must outlive it.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

CHostProcess::~CHostProcess() {
    if (m_Pid > 0)
        Stop();
    if (!m_Dir.empty())
        std::filesystem::remove_all(m_Dir);
}

bool CHostProcess::Start(const std::vector<std::string>& extraArgs, const Prepare& prepare) {
    // A case that starts its host again (another board or settings) gets a
    // fresh folder; the last one goes with its host.
    if (m_Pid > 0)
        Stop();
    if (!m_Dir.empty())
        std::filesystem::remove_all(m_Dir);
    std::string pattern = (std::filesystem::temp_directory_path() / "cardhost-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return false;
    m_Dir = pattern;
    m_ExtraArgs = extraArgs;
    if (prepare)
        prepare(m_Dir);
    return Launch();
}

bool CHostProcess::StartDriver(const std::vector<std::string>& extraArgs, const Prepare& prepare) {
    m_bTestDriver = false;
    return Start(extraArgs, prepare);
}

bool CHostProcess::Restart(const std::vector<std::string>& moreArgs) {
    Stop();
    m_ExtraArgs.insert(m_ExtraArgs.end(), moreArgs.begin(), moreArgs.end());
    m_Port = 0;
    return Launch();
}

bool CHostProcess::Launch() {
    std::vector<std::string> args = Arguments();
    args.insert(args.end(), m_ExtraArgs.begin(), m_ExtraArgs.end());
    std::vector<char*> argv = Argv(args);

    int out[2];
    if (::pipe(out) != 0)
        return false;
    m_Pid = ::fork();
    if (m_Pid == 0) {
        // A test that dies (a ctest timeout) takes its host with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A debugger may attach to take the stacks of a host that does not stop.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (m_Pid < 0) {
        ::close(out[0]);
        return false;
    }
    // The host announces the port once the secret and port files are written.
    {
        std::lock_guard lock(m_OutputLock);
        m_Output.clear();
    }
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof(line), lines) != nullptr) {
        Keep(line);
        unsigned port = 0;
        if (std::sscanf(line, "cardhost: clients connect to 127.0.0.1:%u", &port) == 1) {
            m_Port = uint16_t(port);
            break;
        }
    }
    // The rest is kept as it comes, until the host exits.
    m_Reader = std::thread([this, lines] {
        char text[512];
        while (std::fgets(text, sizeof(text), lines) != nullptr)
            Keep(text);
        std::fclose(lines);
    });
    return m_Port != 0;
}

// Keeps a piece of the host's output and passes it on to our standard error,
// where the host's log went before.
void CHostProcess::Keep(const char* text) {
    std::fputs(text, stderr);
    {
        std::lock_guard lock(m_OutputLock);
        m_Output += text;
    }
    m_OutputGrew.notify_all();
}

std::string CHostProcess::Output() const {
    std::lock_guard lock(m_OutputLock);
    return m_Output;
}

bool CHostProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_OutputLock);
    return m_OutputGrew.wait_for(lock, limit, [&] { return m_Output.find(text) != std::string::npos; });
}

bool CHostProcess::WaitForClientGone(uint32_t client) const {
    return WaitForOutput("client " + std::to_string(client) + " disconnected", kClientGoneLimit);
}

namespace {

// A host that has not exited this long after SIGINT is stuck.
constexpr auto kStopLimit = std::chrono::seconds(60);

// Waits for `pid` to exit, at most until `deadline`.
bool WaitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    for (;;) {
        pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid || done < 0)
            return done == pid;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Where each thread of a stuck host stands.
std::string ThreadStacks(pid_t pid) {
    const std::string command = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "gdb could not be started\n";
    std::string stacks;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
        stacks += line;
    ::pclose(pipe);
    return stacks;
}

}  // namespace

int CHostProcess::Stop() {
    if (m_Pid <= 0)
        return -1;
    ::kill(m_Pid, SIGINT);
    int status = 0;
    const bool exited = WaitForExit(m_Pid, std::chrono::steady_clock::now() + kStopLimit, &status);
    if (!exited) {
        Keep(("CHostProcess::Stop: host " + std::to_string(m_Pid) + " still runs " +
              std::to_string(kStopLimit.count()) + " s after SIGINT; its threads:\n")
                 .c_str());
        Keep(ThreadStacks(m_Pid).c_str());
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, &status, 0);
    }
    m_Pid = -1;
    if (m_Reader.joinable())
        m_Reader.join();
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> CHostProcess::Arguments() const {
    std::vector<std::string> args = {m_Program, "--prefix", m_Dir + "/prefix", "--run-dir", RunDir(), "--port", "0"};
    if (m_bTestDriver)
        args.insert(args.begin() + 1, "--test-driver");
    return args;
}

long CHostProcess::Status(const char* key) const {
    std::ifstream file("/proc/" + std::to_string(m_Pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(file, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

std::array<uint8_t, cardhost::kSecretBytes> CHostProcess::Secret() const {
    std::array<uint8_t, cardhost::kSecretBytes> secret{};
    cardhost::ReadSecretFile(RunDir() + "/secret", &secret);
    return secret;
}

bool CHostProcess::Connect(cardhost::Client* client) const {
    return client->Connect(m_Port) && client->Hello(Secret()) == 0;
}

namespace {

// Splits a cardctl command line as the shell would for the forms the tests
// write: words, 'quoted words', and a trailing 2>&1.
std::vector<std::string> SplitCommand(const std::string& line, bool* mergeErrors) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    *mergeErrors = !words.empty() && words.back() == "2>&1";
    if (*mergeErrors)
        words.pop_back();
    return words;
}

}  // namespace

int CHostProcess::Cardctl(const std::string& arguments, std::string* output) const {
    // cardctl runs directly, not through a shell: a host test runs it
    // hundreds of times, and each start of a sanitized program is dear.
    bool mergeErrors = false;
    std::vector<std::string> args = SplitCommand(arguments, &mergeErrors);
    args.insert(args.begin(), {CARDCTL_PROGRAM, "--run-dir", RunDir()});
    std::vector<char*> argv = Argv(args);
    // A command-line client's leaks end with it; the leak scan at its exit
    // would cost more than the command.
    std::string asanOptions = "ASAN_OPTIONS=detect_leaks=0";
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) == 0)
            asanOptions += std::string(":") + (*entry + 13);
        else
            envp.push_back(*entry);
    }
    envp.push_back(asanOptions.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (mergeErrors)
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        return -1;
    }
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof(buffer))) != 0) {
        if (n > 0)
            output->append(buffer, size_t(n));
        else if (errno != EINTR)
            break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
