// The Java soak's native side (idcardtest.soak.SoakNative): the same plans, readers and checks
// as idcard-soak's, so the Java entries are held to the one contract the C names are.
#include <android/log.h>
#include <jni.h>

#include <atomic>
#include <string>

#include "tests/soak/peer.h"
#include "tests/soak/plan.h"
#include "tests/soak/resources.h"

namespace {

using namespace soak;

// Kept per thread so that callEnded reports just the lines logged by the calling thread since its
// callStarted. Both must therefore run on the thread that makes the call between them, or the
// count belongs to another thread.
thread_local long t_log_lines = 0;
std::atomic<long> g_log_lines{0};

// The fixed entry's log lines are counted on the thread that wrote them, and dropped.
void counting_logger(const struct __android_logger_data *, const char *) {
    t_log_lines++;
    g_log_lines++;
}

// The handle is the Peer's address, given out by openPeer and unchecked here. It must not be 0 or
// already closed when a method is called through it.
Peer *peer_of(jlong h) { return reinterpret_cast<Peer *>(h); }

// The number is the enumerator's position, Putdata 0 to FixedEntry 4, as driverOfLine returns it.
// There is no range check, so callers pass that value on unchanged.
Driver driver_of(jint kind) { return static_cast<Driver>(kind); }

jstring text(JNIEnv *env, const std::string &s) { return env->NewStringUTF(s.c_str()); }

// A null array gives an empty vector, so an outcome without bytes needs no special case. The
// region call copies the contents, which leaves nothing to release afterwards.
Bytes bytes_of(JNIEnv *env, jbyteArray a) {
    Bytes b;
    if (!a) return b;
    b.resize(static_cast<size_t>(env->GetArrayLength(a)));
    env->GetByteArrayRegion(a, 0, static_cast<jsize>(b.size()),
                            reinterpret_cast<jbyte *>(b.data()));
    return b;
}

// Compares the text with each verdict's name in turn, so the Java side must spell them exactly as
// verdict_name does. The loop ends at Closed: a verdict added after it would not be found, and its
// name would turn into NoAnswer.
Verdict verdict_named(const std::string &name) {
    for (int v = 0; v <= static_cast<int>(Verdict::Closed); v++)
        if (name == verdict_name(static_cast<Verdict>(v))) return static_cast<Verdict>(v);
    return Verdict::NoAnswer;  // "failure": the fixed entry's status says only that
}

}  // namespace

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM *, void *) {
    install_signal_handler();
    // This replaces the logger for the whole process, so lines logged by other code in it through
    // the same library are counted and dropped too.
    __android_log_set_logger(counting_logger);
    return JNI_VERSION_1_8;
}

JNIEXPORT jint JNICALL Java_idcardtest_soak_SoakNative_driverOfLine(JNIEnv *, jclass, jint line) {
    return static_cast<jint>(driver_of_line(true, line));
}

JNIEXPORT jlong JNICALL Java_idcardtest_soak_SoakNative_openPeer(JNIEnv *, jclass, jlong seed,
                                                                 jint line, jint kind) {
    // The constructor cannot return a failure, so ok() is asked before the handle goes out. A peer
    // that failed is deleted here and Java gets 0, which leaves it nothing to close.
    auto *p = new Peer(static_cast<uint64_t>(seed), line, driver_of(kind));
    if (p->ok()) return reinterpret_cast<jlong>(p);
    delete p;
    return 0;
}

JNIEXPORT void JNICALL Java_idcardtest_soak_SoakNative_closePeer(JNIEnv *, jclass, jlong h) {
    delete peer_of(h);
}

JNIEXPORT jstring JNICALL Java_idcardtest_soak_SoakNative_path(JNIEnv *env, jclass, jlong h) {
    return text(env, peer_of(h)->path());
}

JNIEXPORT void JNICALL Java_idcardtest_soak_SoakNative_callStarted(JNIEnv *, jclass, jlong h) {
    // Cleared before the peer is told, so lines from an earlier call on this thread are not
    // charged to this one.
    t_log_lines = 0;
    peer_of(h)->call_started();
}

JNIEXPORT jlong JNICALL Java_idcardtest_soak_SoakNative_callEnded(JNIEnv *, jclass, jlong h) {
    peer_of(h)->call_ended();
    return t_log_lines;
}

JNIEXPORT jboolean JNICALL Java_idcardtest_soak_SoakNative_waitDone(JNIEnv *, jclass, jlong h,
                                                                    jint n, jint ms) {
    return peer_of(h)->wait_done(static_cast<uint32_t>(n), ms);
}

JNIEXPORT void JNICALL Java_idcardtest_soak_SoakNative_waitIdle(JNIEnv *, jclass, jlong h) {
    peer_of(h)->wait_idle();
}

JNIEXPORT jstring JNICALL Java_idcardtest_soak_SoakNative_takeProblems(JNIEnv *env, jclass,
                                                                       jlong h) {
    return text(env, peer_of(h)->take_problems());
}

JNIEXPORT jbyteArray JNICALL Java_idcardtest_soak_SoakNative_command(JNIEnv *env, jclass, jint line,
                                                                     jint n) {
    // The bytes name the line and the exchange, which is how the reader finds the plan. Java must
    // send them as they are and use the same two numbers for plan and check.
    Bytes c = command_of(line, static_cast<uint32_t>(n));
    jbyteArray a = env->NewByteArray(static_cast<jsize>(c.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(c.size()),
                            reinterpret_cast<const jbyte *>(c.data()));
    return a;
}

// {fault, close_ms, limit_ms}: what the Java side must stage itself.
JNIEXPORT jintArray JNICALL Java_idcardtest_soak_SoakNative_plan(JNIEnv *env, jclass, jlong seed,
                                                                 jint line, jint n, jint kind) {
    // The plan is drawn afresh instead of being kept between calls. The same seed, line, exchange
    // and kind give the same plan, so plan, describe and check agree without shared state as long
    // as Java passes the same four values.
    Plan p = draw(static_cast<uint64_t>(seed), line, static_cast<uint32_t>(n), driver_of(kind));
    // The fault crosses as its position in the enum, for example 9 for HangUp, 11 for Close and 12
    // for CloseQueued. Reordering Fault changes what Java reads here.
    jint v[3] = {static_cast<jint>(p.fault), p.close_ms, p.limit_ms};
    jintArray a = env->NewIntArray(3);
    env->SetIntArrayRegion(a, 0, 3, v);
    return a;
}

JNIEXPORT jstring JNICALL Java_idcardtest_soak_SoakNative_describe(JNIEnv *env, jclass, jlong seed,
                                                                   jint line, jint n, jint kind) {
    return text(env, describe(draw(static_cast<uint64_t>(seed), line, static_cast<uint32_t>(n),
                                   driver_of(kind))));
}

// "" when the outcome is allowed, else the mismatch line (with `extra` added to what is wrong).
JNIEXPORT jstring JNICALL Java_idcardtest_soak_SoakNative_check(JNIEnv *env, jclass, jlong seed,
                                                                jint line, jint n, jint kind,
                                                                jstring verdict, jbyteArray bytes,
                                                                jdouble ms, jstring extra) {
    Plan p = draw(static_cast<uint64_t>(seed), line, static_cast<uint32_t>(n), driver_of(kind));
    const char *v = env->GetStringUTFChars(verdict, nullptr);
    // The name is copied into a std::string for the lookup, so the characters can be released
    // straight after. The verdict string must not be null, while bytes and extra may be.
    Outcome o{verdict_named(v), bytes_of(env, bytes), ms};
    env->ReleaseStringUTFChars(verdict, v);
    std::string what = check(p, o);
    if (extra) {
        const char *e = env->GetStringUTFChars(extra, nullptr);
        // A non-empty extra makes a mismatch by itself, even when the contract check passed. With
        // "a" already wrong and an extra of "b", the text becomes "a; b".
        if (*e) what += (what.empty() ? "" : "; ") + std::string(e);
        env->ReleaseStringUTFChars(extra, e);
    }
    return text(env, what.empty() ? "" : mismatch_line(p, what));
}

JNIEXPORT jlong JNICALL Java_idcardtest_soak_SoakNative_signalsTaken(JNIEnv *, jclass) {
    return static_cast<jlong>(signals_taken());
}

JNIEXPORT jlong JNICALL Java_idcardtest_soak_SoakNative_newFlatness(JNIEnv *, jclass, jlong rss_kb,
                                                                    jlong fds, jlong threads) {
    // The three values fill Bounds by position, so their order must stay resident set,
    // descriptors, threads. The handle points to a Flatness and must not be mixed up with a
    // Peer's, since both are plain numbers to Java.
    return reinterpret_cast<jlong>(new Flatness(
        {static_cast<long>(rss_kb), static_cast<long>(fds), static_cast<long>(threads)}));
}

JNIEXPORT void JNICALL Java_idcardtest_soak_SoakNative_sample(JNIEnv *, jclass, jlong h,
                                                              jboolean warmed) {
    // The first call with warmed set fixes the baseline, so Java should set it only once its lines
    // are in steady use. Earlier calls merely update the last values.
    reinterpret_cast<Flatness *>(h)->sample(warmed);
}

JNIEXPORT jboolean JNICALL Java_idcardtest_soak_SoakNative_flat(JNIEnv *, jclass, jlong h) {
    return reinterpret_cast<Flatness *>(h)->flat();
}

JNIEXPORT jstring JNICALL Java_idcardtest_soak_SoakNative_report(JNIEnv *env, jclass, jlong h) {
    return text(env, reinterpret_cast<Flatness *>(h)->report());
}

}  // extern "C"
