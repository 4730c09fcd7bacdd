// ./run and the card host as a user meets them: a bad option refused in one
// line that names it, cardctl naming the rates a pin of the driver takes, and
// a terminal's Ctrl-C on a running machine ending the panel before the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

// A program started in a process group of its own, as a terminal starts a
// command, with its standard output and error in one pipe.
class CCommand {
public:
    explicit CCommand(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        // A terminal's command takes Ctrl-C and Ctrl-\ as their defaults; a
        // run started in the background of a script would pass them on ignored,
        // and an ignored signal cannot be trapped.
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGINT);
        ::sigaddset(&defaults, SIGQUIT);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> env(environment);
        for (char** entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&m_Pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            m_Pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        m_Output = out[0];
    }
    ~CCommand() {
        if (m_Pid > 0) {
            ::kill(-m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
        if (m_Output >= 0)
            ::close(m_Output);
    }
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    // Reads until the output holds `text` (from `from` on) or ends; whether
    // it holds it.
    bool ReadUntil(const std::string& text, size_t from = 0) {
        while (m_Text.find(text, from) == std::string::npos && ReadSome()) {
        }
        return m_Text.find(text, from) != std::string::npos;
    }
    // Reads until every holder of the output's pipe has closed it (the
    // program and whatever it left running), then takes the exit status:
    // the code, or -1 when a signal ended it.
    int Finish() {
        while (ReadSome()) {
        }
        int status = 0;
        const pid_t ended = ::waitpid(m_Pid, &status, 0);
        m_Pid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What a terminal's Ctrl-C does: SIGINT to the whole group.
    void InterruptGroup() const { ::kill(-m_Pid, SIGINT); }
    const std::string& Text() const { return m_Text; }

private:
    bool ReadSome() {
        char buffer[4096];
        const ssize_t n = m_Output >= 0 ? ::read(m_Output, buffer, sizeof(buffer)) : 0;
        if (n > 0)
            m_Text.append(buffer, size_t(n));
        return n > 0;
    }

    pid_t m_Pid = -1;
    int m_Output = -1;
    std::string m_Text;
};

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether process `pid` runs (one that has ended but is not yet waited for
// does not).
bool Running(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(") ");
    return name != std::string::npos && stat[name + 2] != 'Z';
}

// Ends what a failed case left running.
class CLeftRunning {
public:
    ~CLeftRunning() {
        for (pid_t pid : m_Pids)
            if (Running(pid))
                ::kill(pid, SIGKILL);
    }
    void Add(pid_t pid) { m_Pids.push_back(pid); }

private:
    std::vector<pid_t> m_Pids;
};

size_t Lines(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// A folder of the test's own, gone with it.
class CScratch {
public:
    CScratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cardhost-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_Dir = pattern;
    }
    ~CScratch() {
        if (!m_Dir.empty())
            std::filesystem::remove_all(m_Dir);
    }
    const std::string& Dir() const { return m_Dir; }

private:
    std::string m_Dir;
};

// Whether a host holds the run folder's lock.
bool RunFolderLocked(const std::string& runDir) {
    const int file = ::open((runDir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool locked = ::flock(file, LOCK_EX | LOCK_NB) != 0;
    ::close(file);
    return locked;
}

// Each bad option of ./run and of the card host is refused in one line that
// names it and its value, with a non-zero exit, and nothing is left running:
// the output's pipe closes (no process holds it), no port is published and
// no host holds the run folder. The host checks alike whether it starts or
// only checks (./run checks before anything starts); their neighbours that
// are good pass the check.
TEST(CardHostRun, EachBadOptionIsRefusedInOneLineThatNamesIt) {
    CScratch scratch;
    const std::string dir = scratch.Dir();
    // A file that is no WAV file, and a WAV file.
    std::ofstream(dir + "/notawav.wav") << "plain text, not a sound\n";
    {
        const char wav[] =
            "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0data\0\0\0\0";
        std::ofstream(dir + "/good.wav", std::ios::binary).write(wav, sizeof(wav) - 1);
    }
    struct Case {
        std::vector<std::string> args;
        const char* named;  // what the line names: the option and its value
        const char* why;
    };
    const Case runCases[] = {
        {{"--screenshots"}, "--screenshots", "needs a folder"},
        {{"--screenshots", "--no-panel"}, "--screenshots", "needs a folder"},
        {{"--prefix", "/tmp"}, "--prefix", "./run chooses it"},
        {{"--log", "x.log"}, "--log", "./run chooses it"},
        {{"--test-hooks"}, "--test-hooks", "never serves machine requests"},
    };
    for (const Case& c : runCases) {
        SCOPED_TRACE("./run " + c.args[0]);
        std::vector<std::string> args = {std::string(TIVEOX_SOURCE_DIR) + "/run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CCommand run(args);
        EXPECT_EQ(run.Finish(), 2);
        EXPECT_EQ(Lines(run.Text()), 1u) << run.Text();
        EXPECT_EQ(run.Text().rfind(std::string("run: ") + c.named, 0), 0u) << run.Text();
        EXPECT_NE(run.Text().find(c.why), std::string::npos) << run.Text();
    }

    const Case hostCases[] = {
        {{"--board", "A999"}, "--board A999", "the boards: A101 A102"},
        {{"--board", "A1O1"}, "--board A1O1", "no such board"},
        {{"--board", "0A101"}, "--board 0A101", "no such board"},
        {{"--board", "7284"}, "--board 7284", "no such board"},
        {{"--capture-source", "tone:abc"}, "--capture-source tone:abc", "1 to 95999"},
        {{"--capture-source", "tone:99999999"}, "--capture-source tone:99999999", "1 to 95999"},
        {{"--capture-source", "tone:96000"}, "--capture-source tone:96000", "1 to 95999"},
        {{"--capture-source", "tone:0"}, "--capture-source tone:0", "1 to 95999"},
        {{"--capture-source", "tone:1000.5"}, "--capture-source tone:1000.5", "whole number"},
        {{"--capture-source", "tone:-440"}, "--capture-source tone:-440", "whole number"},
        {{"--capture-source", "tone:"}, "--capture-source tone:", "whole number"},
        {{"--capture-source", "noise:seven"}, "--capture-source noise:seven", "seed"},
        {{"--capture-source", "noise:4294967296"}, "--capture-source noise:4294967296", "seed"},
        {{"--capture-source", "sine:440"}, "--capture-source sine:440", "not a capture source"},
        {{"--capture-source", "loopback:3"}, "--capture-source loopback:3", "not a capture source"},
        {{"--capture-source", "wav:/missing.wav"}, "--capture-source wav:/missing.wav", "no such file"},
        {{"--capture-source", "wav:" + dir + "/notawav.wav"}, "--capture-source wav:", "not a WAV file"},
        {{"--capture-source", "wav:" + dir}, "--capture-source wav:", "not a file"},
        {{"--port", "65536"}, "--port 65536", "0 to 65535"},
        {{"--port", "+80"}, "--port +80", "0 to 65535"},
        {{"--port", " 80"}, "--port  80", "0 to 65535"},
        {{"--max-clients", "0"}, "--max-clients 0", "1 to 4096"},
        {{"--max-clients", "8e2"}, "--max-clients 8e2", "1 to 4096"},
        {{"--kernel-version", "6.1"}, "--kernel-version 6.1", "MAJOR.MINOR.BUILD"},
        {{"--kernel-version", "+6.1.7601"}, "--kernel-version +6.1.7601", "MAJOR.MINOR.BUILD"},
        {{"--driver-setting", "UvekSys:1.5"}, "--driver-setting UvekSys:1.5", "NAME:VALUE"},
        {{"--driver-setting", "UvekSys:+1"}, "--driver-setting UvekSys:+1", "NAME:VALUE"},
        {{"--usb-device", "w1:-1:2"}, "--usb-device w1:-1:2", "w1|w2:VID:PID"},
        {{"--clock", "stepped"}, "--clock stepped", "needs --test-hooks"},
        {{"--bogus", "x"}, "--bogus", "no such option"},
        {{"--bogus"}, "--bogus", "no such option"},
        {{"bogus"}, "bogus", "not an option"},
        {{"--port"}, "--port", "needs a value"},
    };
    const std::vector<std::string> machine = {CARDHOST_PROGRAM, "--prefix", dir + "/prefix", "--run-dir", dir + "/run"};
    for (const bool check : {false, true}) {
        for (const Case& c : hostCases) {
            SCOPED_TRACE(std::string(check ? "cardhost --check " : "cardhost ") + c.named);
            std::vector<std::string> args = machine;
            if (check)
                args.push_back("--check");
            args.insert(args.end(), c.args.begin(), c.args.end());
            CCommand host(args);
            // A host that takes the option starts and serves: the case ends there.
            const bool started = host.ReadUntil("cardhost: clients connect to");
            EXPECT_FALSE(started) << host.Text();
            if (started)
                host.InterruptGroup();
            EXPECT_EQ(host.Finish(), 2);
            EXPECT_EQ(Lines(host.Text()), 1u) << host.Text();
            EXPECT_EQ(host.Text().rfind(std::string("cardhost: ") + c.named, 0), 0u) << host.Text();
            EXPECT_NE(host.Text().find(c.why), std::string::npos) << host.Text();
            EXPECT_FALSE(std::filesystem::exists(dir + "/run/port"));
            EXPECT_FALSE(RunFolderLocked(dir + "/run"));
        }
    }

    // The good neighbours pass the check, silently.
    const std::vector<std::vector<std::string>> good = {
        {"--board", "A10F"},
        {"--board", "a102"},
        {"--capture-source", "tone:95999"},
        {"--capture-source", "tone:1"},
        {"--capture-source", "noise:0x7"},
        {"--capture-source", "silence"},
        {"--capture-source", "loopback"},
        {"--capture-source", "wav:" + dir + "/good.wav"},
        {"--port", "0"},
        {"--kernel-version", "5.1.2600"},
        {"--driver-setting", "UvekSys:0x1"},
    };
    for (const std::vector<std::string>& args : good) {
        SCOPED_TRACE("cardhost --check " + args[0] + " " + args[1]);
        std::vector<std::string> all = machine;
        all.push_back("--check");
        all.insert(all.end(), args.begin(), args.end());
        CCommand host(all);
        EXPECT_EQ(host.Finish(), 0);
        EXPECT_EQ(host.Text(), "");
    }
}

// A format a pin of the driver does not take is answered with the rates,
// widths and channels the pin does take, as its data ranges list them.
TEST(CardHostRun, CardctlNamesTheRatesTheDriversPinsTake) {
    CHostProcess host;
    ASSERT_TRUE(host.StartDriver({}));
    std::string out;
    ASSERT_EQ(host.Cardctl("list capture", &out), 0) << out;
    std::string wave;
    for (std::istringstream lines(out); std::getline(lines, wave);) {
        wave = wave.substr(wave.find(' ') + 1);
        wave = wave.substr(0, wave.find(' '));
        if (wave.ends_with("\\aa_wave"))
            break;
    }
    ASSERT_TRUE(wave.ends_with("\\aa_wave")) << out;
    const std::string dir = host.Dir();
    {
        // A 22.05 kHz 16-bit stereo WAV file of one frame.
        const char wav[] =
            "RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x22\x56\0\0\x88\x58\x01\0\x04\0\x10\0"
            "data\x04\0\0\0\0\0\0\0";
        std::ofstream(dir + "/slow.wav", std::ios::binary).write(wav, sizeof(wav) - 1);
    }
    const std::string takes = " 2-channel 16-bit stream; it takes 44100, 48000 or 96000 Hz, 16 or 24 bits, up to ";
    EXPECT_EQ(host.Cardctl("record '" + wave + "' 0 " + dir + "/take.wav 100 --rate 12345 2>&1", &out), 1);
    EXPECT_EQ(out, "cardctl: record failed: pin 0 takes no 12345 Hz" + takes + "2 channels\n");
    EXPECT_EQ(host.Cardctl("play '" + wave + "' 2 " + dir + "/slow.wav 2>&1", &out), 1);
    EXPECT_EQ(out, "cardctl: play failed: pin 2 takes no 22050 Hz" + takes + "8 channels\n");
    EXPECT_EQ(host.Cardctl("record '" + wave + "' 0 " + dir + "/take.wav 100", &out), 0)
        << "the host serves on: " << out;
    EXPECT_EQ(host.Stop(), 0);
}

// A terminal's Ctrl-C (SIGINT to the whole foreground group) on the machine
// ./run runs, with a stand-in for the control panel that holds two
// connections with running pins: the panel is asked to exit first, the host
// sees its connections close before it is told to stop, and nothing is left
// running. Until then the terminal is quiet: the host's few lines and the
// run's, the driver's log and the clients' connections in the log only.
TEST(CardHostRun, ATerminalsCtrlCEndsThePanelBeforeTheHost) {
    CScratch scratch;
    const std::string dir = scratch.Dir();
    const std::string log = dir + "/run.log";
    CCommand machine(
        {std::string(TIVEOX_SOURCE_DIR) + "/scripts/run-machine", "--host", CARDHOST_PROGRAM, "--run-dir", dir + "/run",
         "--log", log, "--panel", std::string(TIVEOX_SOURCE_DIR) + "/platform/host/tests/standin-panel", "--",
         "--prefix", dir + "/prefix", "--test-driver"},
        {"STANDIN_DIR=" + dir, std::string("STANDIN_CLIENT=") + HELD_CLIENT_PROGRAM});
    ASSERT_TRUE(machine.ReadUntil("run: ready")) << machine.Text();
    ASSERT_TRUE(machine.ReadUntil("\n", machine.Text().find("run: ready"))) << machine.Text();
    EXPECT_LT(Lines(machine.Text()), 15u) << machine.Text();
    EXPECT_EQ(machine.Text().find("[CConnection"), std::string::npos) << machine.Text();
    const std::string panelText = ReadText(dir + "/panel.pid");
    const std::string hostText = ReadText(dir + "/run/lock");
    ASSERT_FALSE(panelText.empty());
    ASSERT_FALSE(hostText.empty());
    const pid_t panelPid = std::stoi(panelText);
    const pid_t hostPid = std::stoi(hostText);
    CLeftRunning left;
    left.Add(panelPid);
    left.Add(hostPid);
    EXPECT_TRUE(Running(panelPid));
    EXPECT_TRUE(Running(hostPid));

    machine.InterruptGroup();
    EXPECT_EQ(machine.Finish(), 130) << machine.Text();
    EXPECT_NE(machine.Text().find("cardhost: stopping"), std::string::npos) << machine.Text();
    EXPECT_EQ(machine.Text().find("[CConnection"), std::string::npos) << machine.Text();

    // The stand-in's two connections closed, then the stop.
    const std::string text = ReadText(log);
    const size_t stopping = text.find("[main] stopping");
    ASSERT_NE(stopping, std::string::npos) << text;
    size_t closed = 0;
    for (size_t at = text.find("disconnected"); at != std::string::npos; at = text.find("disconnected", at + 1)) {
        EXPECT_LT(at, stopping) << text;
        ++closed;
    }
    EXPECT_EQ(closed, 2u) << text;
    // Nothing left running: the host and the stand-in are gone, and what the
    // panel ran on was ended.
    EXPECT_FALSE(Running(hostPid));
    EXPECT_FALSE(Running(panelPid));
    EXPECT_TRUE(std::filesystem::exists(dir + "/panel.end"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/run/port"));
}

}  // namespace
