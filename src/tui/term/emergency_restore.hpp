#pragma once

#include <termios.h>

namespace plovrek::tui::term {

// A last-resort way back to a usable terminal for paths where nothing unwinds (a terminate
// handler, a fatal signal). Arming copies the settings to restore into static storage;
// `emergency_restore` uses only async-signal-safe calls (tcsetattr, write) and acts once.
void arm_emergency_restore(int input_fd, const termios& original, int output_fd);
void disarm_emergency_restore();
// Restores the saved settings, shows the cursor and leaves the alternate screen, if armed.
void emergency_restore() noexcept;

}  // namespace plovrek::tui::term
