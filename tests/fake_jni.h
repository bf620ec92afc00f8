// A JNI environment without a Java VM, for driving the library's Java entries from C where a
// real VM would add calls and threads of its own (the system-call counts). It knows strings
// (ASCII, encoded to any charset as themselves), byte and int arrays, classes by name and objects
// with an int and an object field; any other JNI function ends the program naming its slot.
// Threads may call through one environment at once: what a call makes lives in its thread's own
// pool.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace zrtest {

class FakeJni {
  public:
    FakeJni();
    JNIEnv *env() { return &env_; }

    jstring string(const std::string &text);
    jbyteArray bytes(const std::vector<uint8_t> &data);
    jintArray ints(const std::vector<jint> &values);
    jobject object();  // of any class, with the fields `result` and `iDCardData`

    static std::vector<uint8_t> bytes_of(jobject array);
    static int int_field(jobject o);
    static std::string text_of(jobject string);  // "" for null
    static jobject object_field(jobject o);
    bool exception_pending() const;

  private:
    JNINativeInterface_ table_;
    JNIEnv env_;
};

}  // namespace zrtest
