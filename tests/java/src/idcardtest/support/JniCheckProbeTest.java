package idcardtest.support;

import org.junit.jupiter.api.Test;

/**
 * Makes -Xcheck:jni report a problem on purpose. Its CTest entry passes only when the test
 * runner notices the report, so a runner that stopped seeing JNI warnings cannot go unnoticed.
 */
class JniCheckProbeTest {
    @Test
    void jniCallWithoutExceptionCheckIsReported() {
        TestNative.skipExceptionCheck();
    }
}
