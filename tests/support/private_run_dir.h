// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Moves this process into a private mount namespace with a fresh tmpfs on the
// directory behind /var/run, so a daemon socket made there never touches the
// host's. Must run before any thread starts. Returns an error text, or "".
std::string EnterPrivateRunDir();
