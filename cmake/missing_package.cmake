# What the configuration says when something the build needs is not installed: the Debian package
# that brings it, and the helper that installs every package the build and the tests need.
function(idcard_missing_package package what)
  message(FATAL_ERROR
    "${what} was not found. It comes with the Debian package ${package}:\n"
    "  sudo apt-get update && sudo apt-get install -y ${package}\n"
    "or install every package the build and the tests need with\n"
    "  bash tools/deps.sh\n"
    "(The library alone needs only a JDK for jni.h and android-liblog-dev: configure with "
    "-DIDCARD_TESTS=OFF -DIDCARD_BENCH=OFF -DIDCARD_TOOLS=OFF.)")
endfunction()
