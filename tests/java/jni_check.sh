# Sourced by the scripts that run a JVM under -Xcheck:jni: what the checker prints when it finds
# a problem ("WARNING in native method: ...", "FATAL ERROR in native method: ...", "WARNING: JNI
# local refs: ...", and "Warning: SIG... handler modified!" for signal handlers), as an extended
# regular expression. The checker only prints its findings; it does not fail the call.
IDCARD_JNI_WARNINGS='(WARNING|FATAL ERROR) in native method|WARNING: JNI|Warning: .*handler|JNI (WARNING|ERROR)'
