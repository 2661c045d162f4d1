#pragma once

namespace quorvel {

// The web server: the records it answers and the helpers its handlers share.
class WebServer {
public:
};

} // namespace quorvel
