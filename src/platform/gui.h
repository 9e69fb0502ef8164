// The desktop part of the platform layer, linked only into the client.
#pragma once

namespace platform {

// Opens the display and installs GUI dialogs. Must be called on the main
// thread, which then serves the GLib main context. False when no display can
// be opened: the process runs headless.
bool InitGui();

// The window (a GtkWindow*) that message boxes belong to: shown over it and
// centred on it while it is visible; null for none. Main thread. Forgotten
// when the window is destroyed.
void SetDialogOwner(void* window);

}  // namespace platform

namespace platform {

// Serves the GLib main context on this thread until SIGTERM, SIGINT or SIGHUP;
// returns the signal.
int RunMainLoopUntilSignal();

}  // namespace platform
