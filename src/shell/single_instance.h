#pragma once
// One running copy per user: an flock on a file in the user's runtime folder is
// the lock, and a QLocalServer on a socket beside it carries a second start's
// request to show the window. The kernel releases the lock when its holder ends,
// so a crash leaves nothing stale. The holders live until the process ends.
#include <filesystem>
#include <string>

namespace qv::shell {

// True when this process holds the lock (also on later calls). False when
// another instance runs (it has been asked to show its window) or the lock
// could not be made. Needs a Qt application object for the show signal.
bool acquire_single_instance();

// True once after a second start asked for the window; the window polls it.
bool take_show_request();

// Where the lock lives, and the local server's name, for this user.
std::filesystem::path single_instance_lock_path();
std::string show_window_server_name();

}  // namespace qv::shell
