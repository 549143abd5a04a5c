// The library serving the greeting in this process, on an ephemeral loopback
// port, the way the program serves it on port 8080.
#pragma once

namespace faults {

// Starts the server on first use (it runs until the process ends); returns its port.
int serverPort();

}  // namespace faults
