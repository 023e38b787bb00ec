/*
 * Collects routes, a fallback and layers. build() then freezes them into a shared table that only
 * the returned handler owns, so later changes to the Router do not reach it.
 */
#include "net/router.hpp"

#include <memory>

namespace net {

Router& Router::route(std::string path, std::string method, Handler handler) {
    routes_[std::move(path)].push_back({std::move(method), std::move(handler)});
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

Handler Router::build() const {
    auto wrap = [this](Handler h) {
        // Wrapped from the inside out: the last listed layer sits next to the endpoint.
        for (auto l = layers_.rbegin(); l != layers_.rend(); ++l) h = (*l)(std::move(h));
        return h;
    };

    struct Table {
        std::unordered_map<std::string, std::vector<Endpoint>> routes;
        Handler fallback;
        Handler not_allowed;
    };
    auto table = std::make_shared<Table>();
    for (const auto& [path, endpoints] : routes_)
        for (const auto& e : endpoints) table->routes[path].push_back({e.method, wrap(e.handler)});
    // Without a fallback, any unknown path answers an empty 404.
    Handler fb = fallback_ ? fallback_ : Handler([](Request&) -> asio::awaitable<Response> { co_return empty(404); });
    table->fallback = wrap(std::move(fb));
    table->not_allowed = wrap([](Request&) -> asio::awaitable<Response> { co_return empty(405); });

    // Decides between route, 405 and fallback in this one place.
    return [table](Request& req) -> asio::awaitable<Response> {
        auto it = table->routes.find(std::string(req.path()));
        if (it == table->routes.end()) co_return co_await table->fallback(req);
        const Handler* chosen = nullptr;
        // The first endpoint in registration order whose method matches or is ANY wins, so later
        // duplicates for the same path are never reached.
        for (const auto& e : it->second) {
            if (e.method == req.method || e.method == ANY) {
                chosen = &e.handler;
                break;
            }
        }
        // HEAD is sent to the GET endpoint only when the path has no HEAD or ANY endpoint.
        if (!chosen && req.method == "HEAD")
            for (const auto& e : it->second)
                if (e.method == "GET") {
                    chosen = &e.handler;
                    break;
                }
        // A known path with no matching method answers 405, still through the layers.
        if (!chosen) co_return co_await table->not_allowed(req);
        co_return co_await (*chosen)(req);
    };
}

}  // namespace net
