#pragma once

// Test support: the managed service's unit file as systemd must read it, written out here by
// hand so that the tests do not take it from the code that writes it.

namespace libquorvane::internal_relay {

// The unit file, byte for byte, for the program installed at /opt/pelvantor/QuorvaneInternal.
inline constexpr const char* kExpectedUnitText =
    "[Unit]\n"
    "Description=Pelvantor\n"
    "Requires=network.target\n"
    "After=systemd-user-sessions.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/pelvantor/QuorvaneInternal --service\n"
    "ExecStop=pkill -f \"/opt/pelvantor/QuorvaneInternal --(server|tray)\"\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=30\n"
    "User=root\n"
    "LimitNOFILE=100000\n"
    "Environment=\"PULSE_LATENCY_MSEC=60\" \"PIPEWIRE_LATENCY=1024/48000\"\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

}  // namespace libquorvane::internal_relay
