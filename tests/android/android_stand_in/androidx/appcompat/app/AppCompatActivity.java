package androidx.appcompat.app;

/** A stand-in for AndroidX's AppCompatActivity: see android.app.Activity here. */
public class AppCompatActivity extends android.app.Activity {}
