#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "net/http.hpp"

namespace net {

// Exact-path routes with method routing. GET routes also answer HEAD (the connection drops the
// body); a known path with another method answers 405; any other path goes to the fallback
// (404 by default). Layers wrap every route, the 405 answer and the fallback alike. They are
// listed outermost first, in the order a request meets them: the layer added first sees the
// request first and the answer last.
class Router {
public:
    static constexpr const char* ANY = "*";

    Router& route(std::string path, std::string method, Handler handler);
    Router& fallback(Handler handler);
    Router& layer(Layer layer);

    // The finished handler: routing first, then the layers around the chosen endpoint.
    Handler build() const;

private:
    struct Endpoint {
        std::string method;
        Handler handler;
    };
    std::unordered_map<std::string, std::vector<Endpoint>> routes_;
    Handler fallback_;
    std::vector<Layer> layers_;  // outermost first
};

}  // namespace net
