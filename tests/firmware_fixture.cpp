/*
 * Shared helpers for tests that run firmware images in an emulated machine or run whole programs
 * as child processes. Images are loaded once and handed out by reference. A background run
 * collects its child's output through a pipe: the waiting methods pull it in with readSome, and
 * the child's wait status is kept once collected, so that finish and the destructor do not wait
 * for it again. The fixture methods boot an image, call its functions, lay out arguments in
 * scratch memory and compare bus accesses; at the end of a test the recorded guest errors are
 * checked against the declared ones.
 */
#include "firmware_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>

namespace fwtest {

std::string imagePath(const std::string &set, const std::string &file)
{
    return std::string(FW_DIR) + "/" + set + "/" + file;
}

// The image stays in a static map behind a unique_ptr, so the reference stays valid for later
// tests while other sets are added. If load throws, the slot stays empty and the next call tries
// again.
const sim::ProgramImage &programImage(const std::string &set)
{
    static std::map<std::string, std::unique_ptr<sim::ProgramImage>> cache;
    auto &slot = cache[set];
    if (!slot) slot = std::make_unique<sim::ProgramImage>(sim::ProgramImage::load(imagePath(set)));
    return *slot;
}

// Makes a node in dir with the same device numbers as the one in /dev. It falls back to the /dev
// path when that is absent or no character device, or when mknod fails, as it does without the
// privilege. A node left by an earlier call is reused (EEXIST).
std::filesystem::path deviceNodeIn(const std::filesystem::path &dir, const std::string &name)
{
    const std::filesystem::path system = "/dev/" + name, node = dir / (name + "-device");
    struct stat st {};
    if (::stat(system.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return system;
    if (::mknod(node.c_str(), S_IFCHR | 0666, st.st_rdev) == 0 || errno == EEXIST) return node;
    return system;
}

// Reads the system call the process is blocked in from /proc: its number in decimal, then its
// arguments in hex. A process blocked writing to descriptor 1 shows 0x1 as the first argument. A
// poll counts whatever descriptors it watches.
bool waitsToWriteItsStream(int pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first)) return false;  // "running", or the program has ended
    if (number == SYS_write) return first == "0x" + std::to_string(fd);
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// Runs the command through the shell and reads until end of file before pclose, so a long output
// cannot block the command. The status is -1 if the pipe could not be opened or the shell did not
// exit normally.
CommandRun runCommand(const std::string &command)
{
    CommandRun run{-1, {}};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

BackgroundRun::BackgroundRun(const std::string &program, const std::vector<std::string> &args,
                             const std::vector<std::string> &environment,
                             const std::optional<std::filesystem::path> &errorFile)
{
    int fds[2];
    // Close-on-exec keeps both original ends out of the child; the dup2 copies made below do not
    // carry the flag. The child thus holds no read end, and the parent sees end of file once the
    // last copy of the write end is closed, which is why it closes its own after the spawn.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errorFile)
        posix_spawn_file_actions_addopen(&actions, 2, errorFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // argv and envp hold bare pointers into these strings, so the vectors must stay alive and
    // unchanged until posix_spawn has returned.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> extra = environment;
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string &e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
}

BackgroundRun::~BackgroundRun()
{
    // A status in ended_ means the child has been reaped and its pid may belong to another process
    // by now, so it must not be signalled.
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// Searches all output gathered so far, so text that came earlier succeeds at once and text split
// over two reads is still found.
bool BackgroundRun::waitFor(const std::string &text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The check comes before the cast to a poll timeout because a negative timeout would make
        // poll wait without end.
        if (left <= 0ms || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
}

// Compares the bytes waiting in the pipe with its capacity without reading any, so the child stays
// blocked if it was.
bool BackgroundRun::outputPipeFull() const
{
    int unread = 0;
    const int capacity = ::fcntl(out_, F_GETPIPE_SZ);
    return out_ >= 0 && capacity > 0 && ::ioctl(out_, FIONREAD, &unread) == 0 && unread >= capacity;
}

void BackgroundRun::closeOutput()
{
    if (out_ >= 0) ::close(out_);
    // The -1 makes readSome fail from here on and keeps the destructor from closing the descriptor
    // twice.
    out_ = -1;
}

// Leaves the pipe alone, so a child that needs its output drained to go on will run into the limit
// here. The raw status goes to ended_, where finish later decodes it.
bool BackgroundRun::endsWithoutReading(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !ended_) {
        int raw = 0;
        const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got == pid_ || got < 0) {
            ended_ = raw;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(1000);
    }
    return ended_.has_value();
}

// WUNTRACED makes waitpid report a stop as well as an end. A stopped child is not reaped, so
// ended_ stays empty and finish can still wait for it. Output is drained meanwhile, lest a full
// pipe keep the child from reaching its stop.
bool BackgroundRun::waitUntilStopped(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !ended_ && std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        const pid_t got = ::waitpid(pid_, &raw, WUNTRACED | WNOHANG);
        if (got == pid_ && WIFSTOPPED(raw)) return true;
        if (got == pid_ || got < 0) {
            ended_ = raw;
            return false;
        }
        // The output, and a pause before the next look.
        if (!readSome(10)) ::usleep(1000);
    }
    return false;
}

// Reads until the output closes or the limit passes, then collects the status, or takes the one
// already in ended_. A child ended by a signal gives -1 with the signal in endSignal_; one killed
// here for lateness leaves SIGKILL there.
int BackgroundRun::finish(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            output_ += "\n[the run did not end in time: killed]\n";
            if (!ended_) ::kill(pid_, SIGKILL);
            break;
        }
        if (!readSome(static_cast<int>(left.count()))) break;
    }
    int raw = 0;
    if (ended_) {
        raw = *ended_;
    } else if (pid_ <= 0 || ::waitpid(pid_, &raw, 0) != pid_) {
        return -1;
    }
    // The child is reaped by now, so the destructor must find no pid to kill.
    pid_ = -1;
    if (WIFSIGNALED(raw)) endSignal_ = WTERMSIG(raw);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// True means the caller may go on: up to 4096 bytes were added, or the timeout passed with nothing
// to read. False means end of file, an error or a closed descriptor.
bool BackgroundRun::readSome(int timeoutMs)
{
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || ::poll(&p, 1, timeoutMs) < 0) return false;
    // No events means the timeout ran out. A hang-up without data does set revents and falls
    // through to read, which then returns 0.
    if (p.revents == 0) return true;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

void FirmwareTest::TearDown()
{
    std::vector<bool> seen(expectedErrors_.size(), false);
    // Undeclared errors, each kind once (with the first value and how often).
    std::map<std::tuple<std::string, uint32_t, std::string>, std::pair<uint32_t, size_t>> undeclared;
    for (const sim::GuestError &e : soc.guestErrors()) {
        bool declared = false;
        // Matching is by substring and does not stop at the first hit, so one guest error can
        // satisfy several declarations.
        for (size_t i = 0; i < expectedErrors_.size(); ++i) {
            if (e.what.find(expectedErrors_[i]) == std::string::npos) continue;
            declared = true;
            seen[i] = true;
        }
        // try_emplace leaves an existing entry alone, so the first value is kept while the count
        // rises from 0. The same error with values 5, 6 and 7 gives one failure showing 0x5 and 3
        // times.
        if (!declared) ++undeclared.try_emplace({e.block, e.offset, e.what}, e.value, 0).first->second.second;
    }
    for (const auto &[kind, first] : undeclared)
        ADD_FAILURE() << "guest error: " << std::get<0>(kind) << " +0x" << std::hex << std::get<1>(kind) << " = 0x"
                      << first.first << ": " << std::get<2>(kind) << std::dec
                      << (first.second > 1 ? " (" + std::to_string(first.second) + " times)" : "");
    if (const uint64_t unknown = soc.guestErrorsOfUnknownKind())
        ADD_FAILURE() << unknown << " more guest errors, not kept (a block's log was full): their kinds are unknown";
    for (size_t i = 0; i < expectedErrors_.size(); ++i)
        if (!seen[i]) ADD_FAILURE() << "expected guest error not recorded: " << expectedErrors_[i];
}

// Compares the kept accesses with the expected steps one by one, in order; an empty keep takes the
// whole trace. A step without a value accepts any value. It stops at the first difference, since
// later steps would probably be out of line too.
void FirmwareTest::expectBusSequence(const std::vector<BusStep> &expected,
                                     const std::function<bool(const sim::BusAccess &)> &keep)
{
    std::vector<sim::BusAccess> seen;
    for (const sim::BusAccess &a : trace().all())
        if (!keep || keep(a)) seen.push_back(a);
    auto describe = [](const BusStep &s) {
        char text[48];
        std::snprintf(text, sizeof text, "%s 0x%08X", s.write ? "write" : "read", s.address);
        std::string out = text;
        if (s.value) {
            std::snprintf(text, sizeof text, " = 0x%08X", *s.value);
            out += text;
        }
        return out + " (" + s.what + ")";
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const BusStep &e = expected[i];
        if (i >= seen.size()) {
            ADD_FAILURE() << "bus sequence ends before step " << i << ": " << describe(e);
            return;
        }
        const sim::BusAccess &a = seen[i];
        if (a.write != e.write || a.address != e.address || (e.value && a.value != *e.value)) {
            ADD_FAILURE() << "bus sequence step " << i << " is " << trace().format(a) << ", expected "
                          << describe(e);
            return;
        }
    }
    // Extra accesses fail as well: with 3 steps expected and 5 seen, the message shows seen[3],
    // the first one too many.
    if (seen.size() > expected.size())
        ADD_FAILURE() << "bus sequence goes on after its " << expected.size()
                      << " expected steps: " << trace().format(seen[expected.size()]);
}

void FirmwareTest::load(const std::string &set)
{
    machine().load(programImage(set));
}

// A failed ASSERT_EQ leaves only this method, not the test that called it.
void FirmwareTest::boot(const std::string &set)
{
    load(set);
    const sim::StopReason stop = machine().bootToMain(5s);
    ASSERT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
    // With the caches on, main's first act: the caches then agree with
    // memory. The test sees what comes after it.
    if (machine().cachesOnAtStart()) {
        callOk("JorvRTSL_CacheInvalidateEntireDataCache");
        soc.l2cc().reset();
        trace().clear();
    }
}

sim::StopReason FirmwareTest::runAll(std::chrono::milliseconds timeout)
{
    return machine().run(timeout);
}

sim::CallResult FirmwareTest::call(const std::string &function,
                                   std::initializer_list<uint32_t> args,
                                   std::chrono::milliseconds timeout)
{
    const std::vector<uint32_t> list(args);
    return machine().call(function, list, timeout);
}

// A call that does not return is recorded as a failure, but the test goes on.
int32_t FirmwareTest::callOk(const std::string &function, std::initializer_list<uint32_t> args,
                             std::chrono::milliseconds timeout)
{
    const sim::CallResult r = call(function, args, timeout);
    EXPECT_TRUE(r.returned()) << function << ": " << r.stop.describe();
    return r.value();
}

// Hands out scratch memory upwards and takes none back. align must be a power of two for the mask
// to work: from 0x1005 with align 4, (0x1005 + 3) & ~3 gives 0x1008. A block may end exactly at
// kScratchEnd.
uint32_t FirmwareTest::alloc(uint32_t size, uint32_t align)
{
    uint32_t at = (scratchNext_ + align - 1) & ~(align - 1);
    scratchNext_ = at + size;
    if (scratchNext_ > sim::Machine::kScratchEnd) throw std::runtime_error("scratch memory full");
    return at;
}

uint32_t FirmwareTest::place(const std::vector<uint8_t> &bytes, uint32_t align)
{
    const uint32_t at = alloc(static_cast<uint32_t>(bytes.size()), align);
    machine().writeMemory(at, bytes);
    return at;
}

// Adds the terminating zero that C code expects, so "abc" takes 4 bytes.
uint32_t FirmwareTest::placeString(const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return place(bytes, 4);
}

}  // namespace fwtest
