// Running a decoder library as the Java decoder entry does, without Java: the library is loaded
// from a path, its C++ function unpack(char*, char*, int) looked up and run on a 1025-byte
// block into a 40000-byte one, every failure logged under the tag "clog". The entry and the
// idcard tool share it, so the tool loads a decoder exactly as an application does.
#pragma once

#include <stddef.h>

namespace zr {

constexpr size_t kDecoderInputSize = 1025;
constexpr size_t kDecoderOutputSize = 40000;

// One call of a decoder. It holds the decoder's lock for its lifetime: the working blocks and
// the exported globals (filehandle, unpack, errorInfo) are single-user. The port has a lock of
// its own, so a decoder call never waits for an exchange.
class DecoderCall {
  public:
    DecoderCall();
    ~DecoderCall();
    DecoderCall(const DecoderCall &) = delete;
    DecoderCall &operator=(const DecoderCall &) = delete;

    // Loads the library named `path` and looks up its unpack function; stores the loader's
    // handle, the function and the loader's message in the exported globals. A null or empty
    // path names no file, nor does one the caller refuses (`refused`: why, in words, such as a
    // NUL inside). A file loaded before that has changed since is refused too: the loader would
    // hand back the library mapped from it. On failure logs "Open file fail:" with the reason,
    // or "Open function fail" and "Error Info=" with the loader's message, and returns false.
    bool load(const char *path, const char *refused = nullptr);

    // The input block, kDecoderInputSize bytes, zero until the caller fills it.
    char *input();

    // Runs unpack on the input block into the output block (cleared first, so bytes the
    // decoder leaves alone read as 0). False after logging "Unpack Fail" when unpack did not
    // return 1; result() holds what it returned.
    bool run();
    int result() const { return result_; }

    // The output block, kDecoderOutputSize bytes.
    const char *output() const;

    // Why the last step failed, in words, for a person: the load's reason, the loader's
    // message for a missing function, or what unpack returned.
    const char *failure() const { return failure_; }

  private:
    int result_ = 0;
    const char *failure_ = "";
    char failure_text_[1200] = "";
};

}  // namespace zr
