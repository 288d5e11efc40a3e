// The live system's prompt (--live-prompt): the technician's dialogue of
// the live image, on the screen and the serial console at once. It shows
// the clock, the network as the init's network job sees it (redrawn when
// that changes, with what was typed so far), the stick and the ways to a
// network; takes a session code, "offline", "retry", "wifi", "keyboard
// NAME" and "date YYYY-MM-DD HH:MM" on any terminal (the first answer
// wins); starts a code given at start once the network is up; and runs each
// session as a child (this program with --code or --offline), its output
// on the terminals. A session that never started is explained and the
// prompt comes back, nothing left on the stick. The prompt ends after a run
// (or for "retry") and leaves what the init needs in kPromptResultFile.
#pragma once

#include "app/options.h"
#include "app/run_main.h"

namespace quav {

// The live system's files (host paths). The init's network job writes the
// network state; the init the stick's state (parseStickState): "looking"
// while the prompt is shown before the stick is found, then what it found,
// which the prompt takes as it comes (a code typed meanwhile waits for
// it); the keyboard setup the active layout's name.
inline constexpr char kNetworkStateFile[] = "/run/quav/network";
inline constexpr char kStickStateFile[] = "/run/quav/stick";
inline constexpr char kKeymapFile[] = "/run/quav/keymap";
inline constexpr char kKeymapDir[] = "/usr/share/quav/keymaps";
// Written when the prompt ends, four lines: "run" or "retry"; the run's
// folder; "online" or "offline"; the code given at start that is still
// waiting ("" when none).
inline constexpr char kPromptResultFile[] = "/run/quav/prompt-result";
// Made when the prompt is first shown: a later start of the prompt (after
// "retry") does not report the boot's time again.
inline constexpr char kPromptShownFile[] = "/run/quav/prompt-shown";

// Runs the prompt with `options` (LivePrompt set, checked by parseOptions);
// returns 0 when it ended with its result written, 1 when no terminal could
// be opened or the result not written.
int runLivePrompt(const Options& options, const MainHost& host);

}  // namespace quav
