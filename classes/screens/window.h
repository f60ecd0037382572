// The window as the application sees it: made, shown, and ended. The screens layer keeps the
// Director to itself here, so the application needs nothing of the scene layer.
#pragma once

namespace window {

// Makes the window titled as given, watches it for its first frame (the timing lines), and
// shows it. The first screen is run after.
void open(const char* title);
// Stops what the running screen has under way (queued screen switches, animations); nothing
// when no screen runs.
void stopRunningScreen();
// Ends the window and every screen (at the end of the program).
void close();

}  // namespace window
