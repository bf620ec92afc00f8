package android.app;

/**
 * A stand-in for the part of Android's Activity that the documents' examples use, so that they
 * compile off a device. Nothing here runs.
 */
public class Activity {
    public boolean isDestroyed() {
        throw new UnsupportedOperationException("a stand-in");
    }

    public final void runOnUiThread(Runnable action) {
        throw new UnsupportedOperationException("a stand-in");
    }

    public void setTitle(CharSequence title) {
        throw new UnsupportedOperationException("a stand-in");
    }

    protected void onDestroy() {
        throw new UnsupportedOperationException("a stand-in");
    }
}
