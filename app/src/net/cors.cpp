/*
 * Builds a layer that answers OPTIONS preflights itself and adds allow-origin and vary headers to
 * every other handler's response; all requests share one config through a shared_ptr.
 */
#include "net/cors.hpp"

#include <memory>

namespace net {

namespace {
constexpr const char* VARY = "origin, access-control-request-method, access-control-request-headers";

void add_origin(const CorsConfig& c, const Request& req, Response& res) {
    // Without a rule, any origin gets "*"; with one, a missing or rejected Origin gets no
    // allow-origin header.
    if (!c.origin_rule) {
        res.headers.set("access-control-allow-origin", "*");
        return;
    }
    if (auto origin = req.headers.get("origin"); origin && c.origin_rule(*origin))
        res.headers.set("access-control-allow-origin", std::string(*origin));
}
}  // namespace

Layer cors(CorsConfig config) {
    auto c = std::make_shared<const CorsConfig>(std::move(config));
    return [c](Handler next) -> Handler {
        return [c, next = std::move(next)](Request& req) -> asio::awaitable<Response> {
            // Preflights never reach next, whatever their path.
            if (req.method == "OPTIONS") {
                Response res = empty(200);
                add_origin(*c, req, res);
                res.headers.set("access-control-allow-methods", c->allow_methods);
                res.headers.set("access-control-allow-headers", c->allow_headers);
                if (c->max_age_seconds) res.headers.set("access-control-max-age", std::to_string(*c->max_age_seconds));
                res.headers.add("vary", VARY);
                co_return res;
            }
            Response res = co_await next(req);
            add_origin(*c, req, res);
            // add keeps any vary the handler already set, where set would replace it.
            res.headers.add("vary", VARY);
            co_return res;
        };
    };
}

}  // namespace net
