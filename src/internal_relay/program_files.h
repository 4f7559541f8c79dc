#pragma once

// The names of the files an installed program folder holds: the program itself and the HTML
// engine library beside it. The service installation, the helper copies and the self-update
// all name them from here.

namespace libquorvane::internal_relay {

inline constexpr char kProgramFileName[] = "QuorvaneInternal";
inline constexpr char kEngineLibraryName[] = "libsciter-gtk.so";

}  // namespace libquorvane::internal_relay
