// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a run does, chosen once from the first argument.
enum class Mode { Begin, End, File };
