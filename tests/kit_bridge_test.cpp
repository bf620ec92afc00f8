// The test kit's bridge (libIdentityCardUartSim.so) driven as the kit's classes drive it, without
// a Java VM: loaded by its path and called through its JNI entries with a JNI environment of the
// tests' own. Built for every processor the jar carries, so that the aarch64 bridge runs too
// (under qemu-aarch64 in a cross build, where no JVM runs).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fake_jni.h"

namespace {

using Bytes = std::vector<uint8_t>;

#define BRIDGE_ENTRY(name) "Java_com_zarn_idCardUartDevice_testing_SimulatedReader_" #name

const Bytes kFind = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x01, 0x22};
const Bytes kSelect = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x02, 0x21};
const Bytes kOk = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x00, 0x00, 0x90};
const Bytes kDone = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x04, 0x90, 0x00, 0x01, 0xFA};

class Bridge {
  public:
    // The build's bridge, or the one IDCARD_KIT_BRIDGE names (the testing jar's own copy).
    Bridge() : lib_(dlopen(path(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Bridge() {
        if (lib_ != nullptr) dlclose(lib_);
    }
    bool loaded() const { return lib_ != nullptr; }
    template <typename F>
    F entry(const char *name) {
        return reinterpret_cast<F>(dlsym(lib_, name));
    }

    static const char *path() {
        const char *given = getenv("IDCARD_KIT_BRIDGE");
        return given != nullptr && *given != 0 ? given : IDCARD_KIT_BRIDGE;
    }

  private:
    void *lib_;
};

int open_line(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// How many of this process's descriptors are pseudo-terminal masters. (A freed reader's device
// path is no test that it let go: another program may get the same number at once.)
int masters_open() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64], target[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        n += strcmp(target, "/dev/ptmx") == 0 || strcmp(target, "/dev/pts/ptmx") == 0;
    }
    return n;
}

// Exactly `n` bytes within `ms`, or what came.
Bytes read_n(int fd, size_t n, int ms) {
    Bytes got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        uint8_t buf[256];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

TEST(KitBridge, ServesQueuedAnswersAndRecordingsThroughItsEntries) {
    Bridge bridge;
    ASSERT_TRUE(bridge.loaded()) << dlerror();
    printf("the bridge: %s\n", Bridge::path());
    zrtest::FakeJni jni;
    JNIEnv *env = jni.env();
    auto start = bridge.entry<jlong (*)(JNIEnv *, jclass)>(BRIDGE_ENTRY(nativeStart));
    auto device =
        bridge.entry<jstring (*)(JNIEnv *, jclass, jlong)>(BRIDGE_ENTRY(nativeDevicePath));
    auto enqueue =
        bridge.entry<jboolean (*)(JNIEnv *, jclass, jlong, jint, jbyteArray, jintArray, jintArray)>(
            BRIDGE_ENTRY(nativeEnqueue));
    auto take = bridge.entry<jbyteArray (*)(JNIEnv *, jclass, jlong, jint)>(
        BRIDGE_ENTRY(nativeTakeCommand));
    auto replay = bridge.entry<jbyteArray (*)(JNIEnv *, jclass, jlong, jbyteArray, jint)>(
        BRIDGE_ENTRY(nativeReplay));
    auto kind_name =
        bridge.entry<jstring (*)(JNIEnv *, jclass, jint)>(BRIDGE_ENTRY(nativeKindName));
    auto frame_end =
        bridge.entry<jint (*)(JNIEnv *, jclass, jbyteArray)>(BRIDGE_ENTRY(nativeFrameEnd));
    auto hang_up = bridge.entry<void (*)(JNIEnv *, jclass, jlong)>(BRIDGE_ENTRY(nativeHangUp));
    auto free_reader = bridge.entry<void (*)(JNIEnv *, jclass, jlong)>(BRIDGE_ENTRY(nativeFree));
    for (void *f : {(void *)start, (void *)device, (void *)enqueue, (void *)take, (void *)replay,
                    (void *)kind_name, (void *)frame_end, (void *)hang_up, (void *)free_reader}) {
        ASSERT_NE(f, nullptr);
    }

    EXPECT_EQ(zrtest::FakeJni::text_of(kind_name(env, nullptr, 0)), "PLAY");
    EXPECT_EQ(zrtest::FakeJni::text_of(kind_name(env, nullptr, 3)), "STALL");
    EXPECT_EQ(kind_name(env, nullptr, 4), nullptr);
    EXPECT_EQ(frame_end(env, nullptr, jni.bytes(kOk)), jint(kOk.size()));

    const int masters_before = masters_open();
    const jlong h = start(env, nullptr);
    ASSERT_NE(h, 0);
    const std::string path = zrtest::FakeJni::text_of(device(env, nullptr, h));
    const int fd = open_line(path);
    ASSERT_GE(fd, 0) << path;

    // A queued answer in two pieces, the second 50 ms after the first.
    ASSERT_TRUE(enqueue(env, nullptr, h, 0, jni.bytes(kOk), jni.ints({5, 5}), jni.ints({0, 50})));
    ASSERT_EQ(write(fd, kFind.data(), kFind.size()), ssize_t(kFind.size()));
    EXPECT_EQ(read_n(fd, kOk.size(), 3000), kOk);
    EXPECT_EQ(zrtest::FakeJni::bytes_of(take(env, nullptr, h, 1000)), kFind);

    // A recording served by command: SELECT before FIND still gets its own answer.
    char rec[] = "/tmp/kit_bridge_XXXXXX";
    const int rfd = mkstemp(rec);
    ASSERT_GE(rfd, 0);
    const std::string text =
        "# idcard recording 1\n0 app>reader aaaaaa96690003200122\n9000 reader>app "
        "aaaaaa96690003000090\n200000 app>reader aaaaaa96690003200221\n209000 reader>app "
        "aaaaaa96690004900001fa\n";
    ASSERT_EQ(write(rfd, text.data(), text.size()), ssize_t(text.size()));
    close(rfd);
    EXPECT_EQ(replay(env, nullptr, h, jni.bytes(std::vector<uint8_t>(rec, rec + strlen(rec))), 1),
              nullptr);
    unlink(rec);
    ASSERT_FALSE(jni.exception_pending());
    ASSERT_EQ(write(fd, kSelect.data(), kSelect.size()), ssize_t(kSelect.size()));
    EXPECT_EQ(read_n(fd, kDone.size(), 3000), kDone);
    ASSERT_EQ(write(fd, kFind.data(), kFind.size()), ssize_t(kFind.size()));
    EXPECT_EQ(read_n(fd, kOk.size(), 3000), kOk);

    hang_up(env, nullptr, h);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    close(fd);
    free_reader(env, nullptr, h);
    EXPECT_EQ(masters_open(), masters_before) << "the freed reader still holds its line";
}

}  // namespace
