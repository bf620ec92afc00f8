#include "tests/fake_jni.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <utility>

namespace zrtest {

namespace {

// Every object lives in a fixed pool, so that a call through the fake allocates nothing (an
// allocation could add system calls to what is counted).
struct Object {
    enum Kind { Class, String, Bytes, Ints, Plain } kind;
    char text[5200];  // a string's bytes, terminated
    size_t size;      // an array's length
    jbyte data[3100];
    jint result;
    Object *field;
    Object *next_spilled;  // the one kept on the heap before it, if it is one
};

// What the library makes on a thread lives in that thread's pool, reused in turn (the library
// drops what it makes): threads calling at once never share an object. A thread's pool is had
// at its first such object.
constexpr size_t kMadeByCalls = 64;
struct MadeByCalls {
    Object *objects = nullptr;
    size_t next = 0;
    ~MadeByCalls() { free(objects); }
};
thread_local MadeByCalls made_by_calls;
// What the test makes lives for the run: in a pool of its own, then (for a test that makes more,
// from many threads) each on the heap.
constexpr size_t kKept = 32;
Object kept[kKept];
std::atomic<size_t> next_kept{0};
// Those kept on the heap, newest first: held for the run, never lost (the leak check of a
// sanitizer build would end the test otherwise).
std::atomic<Object *> spilled{nullptr};
Object class_object{Object::Class, {}, 0, {}, 0, nullptr, nullptr};
thread_local bool pending = false;  // the thread's pending exception, as in a VM

// The cast goes through void * because jobject's own class is unrelated to Object; null stays null
// both ways.
Object *as(jobject o) { return static_cast<Object *>(static_cast<void *>(o)); }
jobject handle(Object *o) { return static_cast<jobject>(static_cast<void *>(o)); }

Object *make(Object::Kind kind, bool keep) {
    Object *o;
    if (keep) {
        const size_t at = next_kept++;
        o = at < kKept ? &kept[at] : static_cast<Object *>(calloc(1, sizeof(Object)));
        if (o == nullptr) abort();
        if (at >= kKept) {
            o->next_spilled = spilled.load();
            while (!spilled.compare_exchange_weak(o->next_spilled, o)) {
            }
        }
    } else {
        MadeByCalls &made = made_by_calls;
        if (made.objects == nullptr) {
            made.objects = static_cast<Object *>(calloc(kMadeByCalls, sizeof(Object)));
            if (made.objects == nullptr) abort();
        }
        o = &made.objects[made.next++ % kMadeByCalls];
    }
    o->kind = kind;
    o->text[0] = 0;
    o->size = 0;
    o->result = 0;
    o->field = nullptr;
    return o;
}

Object *make_string(const char *text, bool keep) {
    Object *o = make(Object::String, keep);
    // Text beyond 5199 bytes is cut to leave room for the terminator.
    snprintf(o->text, sizeof o->text, "%s", text);
    return o;
}

Object *make_bytes(const void *data, size_t size, bool keep) {
    Object *o = make(Object::Bytes, keep);
    // 3100 bytes still fit. A negative length from new_byte_array becomes a huge size_t and stops
    // here as well.
    if (size > sizeof o->data) {
        fprintf(stderr, "fake JNI: a byte array of %zu bytes\n", size);
        abort();
    }
    o->size = size;
    // Null comes from new_byte_array, and possibly from the data() of an empty vector.
    if (data != nullptr) memcpy(o->data, data, size);
    return o;
}

// One instance per slot, since the number in the type is the only way the function can tell which
// entry was called.
template <size_t Slot>
void not_faked() {
    fprintf(stderr, "fake JNI: function slot %zu is not faked\n", Slot);
    abort();
}

template <size_t... Slot>
void fill_missing(void **slots, std::index_sequence<Slot...>) {
    ((slots[Slot] = reinterpret_cast<void *>(&not_faked<Slot>)), ...);
}

jclass find_class(JNIEnv *, const char *) { return static_cast<jclass>(handle(&class_object)); }
jint throw_new(JNIEnv *, jclass, const char *message) {
    fprintf(stderr, "fake JNI: thrown: %s\n", message);
    pending = true;
    return 0;
}
jint throw_object(JNIEnv *, jthrowable thrown) {
    fprintf(stderr, "fake JNI: thrown: %s\n", as(thrown)->text);
    pending = true;
    return 0;
}
jboolean exception_check(JNIEnv *) { return pending ? JNI_TRUE : JNI_FALSE; }
void delete_ref(JNIEnv *, jobject) {}
jobject new_global_ref(JNIEnv *, jobject o) { return o; }
jboolean is_instance_of(JNIEnv *, jobject, jclass) { return JNI_TRUE; }
jmethodID method_id(JNIEnv *, jclass, const char *name, const char *) {
    return reinterpret_cast<jmethodID>(const_cast<char *>(name));
}
jfieldID field_id(JNIEnv *, jclass, const char *name, const char *) {
    return reinterpret_cast<jfieldID>(const_cast<char *>(name));
}
// The one method the library calls: String.getBytes(charset), here the string's own bytes.
jobject call_object(JNIEnv *, jobject o, jmethodID, va_list) {
    return handle(make_bytes(as(o)->text, strlen(as(o)->text), false));
}
// The one object the library makes: an exception from its reason, message and bytes; the
// message is kept for the report when it is thrown.
jobject new_object(JNIEnv *, jclass, jmethodID, va_list args) {
    Object *o = make(Object::Plain, false);
    (void)va_arg(args, jint);
    jstring message = va_arg(args, jstring);
    if (message != nullptr) snprintf(o->text, sizeof o->text, "%s", as(message)->text);
    return handle(o);
}
void set_int(JNIEnv *, jobject o, jfieldID, jint v) { as(o)->result = v; }
void set_object(JNIEnv *, jobject o, jfieldID, jobject v) { as(o)->field = as(v); }
jstring new_string(JNIEnv *, const char *text) {
    return static_cast<jstring>(handle(make_string(text, false)));
}
jsize string_length(JNIEnv *, jstring s) { return static_cast<jsize>(strlen(as(s)->text)); }
const char *string_chars(JNIEnv *, jstring s, jboolean *copy) {
    if (copy != nullptr) *copy = JNI_FALSE;
    return as(s)->text;
}
void release_string_chars(JNIEnv *, jstring, const char *) {}
jsize array_length(JNIEnv *, jarray a) { return static_cast<jsize>(as(a)->size); }
void get_int_region(JNIEnv *, jintArray a, jsize from, jsize n, jint *into) {
    memcpy(into, as(a)->data + size_t(from) * sizeof(jint), size_t(n) * sizeof(jint));
}
jbyteArray new_byte_array(JNIEnv *, jsize n) {
    return static_cast<jbyteArray>(handle(make_bytes(nullptr, size_t(n), false)));
}
jbyte *byte_elements(JNIEnv *, jbyteArray a, jboolean *copy) {
    if (copy != nullptr) *copy = JNI_FALSE;
    return as(a)->data;
}
void release_byte_elements(JNIEnv *, jbyteArray, jbyte *, jint) {}
void get_region(JNIEnv *, jbyteArray a, jsize from, jsize n, jbyte *into) {
    memcpy(into, as(a)->data + from, size_t(n));
}
void set_region(JNIEnv *, jbyteArray a, jsize from, jsize n, const jbyte *data) {
    memcpy(as(a)->data + from, data, size_t(n));
}

}  // namespace

FakeJni::FakeJni() {
    constexpr size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void *);
    fill_missing(reinterpret_cast<void **>(&table_), std::make_index_sequence<kSlots>());
    table_.FindClass = find_class;
    table_.ThrowNew = throw_new;
    table_.Throw = throw_object;
    table_.ExceptionCheck = exception_check;
    table_.DeleteLocalRef = delete_ref;
    table_.NewGlobalRef = new_global_ref;
    table_.IsInstanceOf = is_instance_of;
    table_.GetMethodID = method_id;
    table_.GetFieldID = field_id;
    table_.CallObjectMethodV = call_object;
    table_.NewObjectV = new_object;
    table_.SetIntField = set_int;
    table_.SetObjectField = set_object;
    table_.NewStringUTF = new_string;
    table_.GetStringLength = string_length;
    table_.GetStringUTFChars = string_chars;
    table_.ReleaseStringUTFChars = release_string_chars;
    table_.GetArrayLength = array_length;
    table_.NewByteArray = new_byte_array;
    table_.GetByteArrayElements = byte_elements;
    table_.ReleaseByteArrayElements = release_byte_elements;
    table_.GetByteArrayRegion = get_region;
    table_.GetIntArrayRegion = get_int_region;
    table_.SetByteArrayRegion = set_region;
    env_.functions = &table_;
}

jstring FakeJni::string(const std::string &text) {
    return static_cast<jstring>(handle(make_string(text.c_str(), true)));
}
jbyteArray FakeJni::bytes(const std::vector<uint8_t> &data) {
    return static_cast<jbyteArray>(handle(make_bytes(data.data(), data.size(), true)));
}
jintArray FakeJni::ints(const std::vector<jint> &values) {
    Object *o = make(Object::Ints, true);
    if (values.size() * sizeof(jint) > sizeof o->data) {
        fprintf(stderr, "fake JNI: an int array of %zu\n", values.size());
        abort();
    }
    o->size = values.size();
    if (!values.empty()) memcpy(o->data, values.data(), values.size() * sizeof(jint));
    return static_cast<jintArray>(handle(o));
}
jobject FakeJni::object() { return handle(make(Object::Plain, true)); }

std::vector<uint8_t> FakeJni::bytes_of(jobject a) {
    if (a == nullptr) return {};
    const uint8_t *d = reinterpret_cast<const uint8_t *>(as(a)->data);
    return std::vector<uint8_t>(d, d + as(a)->size);
}
int FakeJni::int_field(jobject o) { return as(o)->result; }
std::string FakeJni::text_of(jobject s) { return s == nullptr ? "" : as(s)->text; }
// Null until set_object has stored something.
jobject FakeJni::object_field(jobject o) { return handle(as(o)->field); }
bool FakeJni::exception_pending() const { return pending; }

}  // namespace zrtest
