/*
 * Registers routes and dispatches requests to them. Groups build up their handler lists, and
 * AddRoute prepends the global layers present at that moment and files the chain under its method,
 * as an exact path or a catch-all prefix. HandleRequest looks up the exact path first, then the
 * first matching catch-all, then redirects to the trailing-slash variant. If nothing matches it
 * falls back to the no-route chain. Last, it sends an empty answer when no handler wrote one.
 */
#include "http/engine.hpp"

#include "http/connection.hpp"

namespace bh = boost::beast::http;

namespace http {

namespace {

const std::vector<std::string_view> kEveryMethod = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                    "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

HandlerFunc LimitBody(size_t limit) {
    return [limit](Context& ctx) { ctx.SetBodyLimit(limit); };
}

// "/api/" with "/v1" gives "/api/v1", and "/api" with "v1/" gives "/api/v1/". An empty relative
// returns base unchanged, which also guards the front() call below.
std::string JoinPaths(const std::string& base, const std::string& relative) {
    if (relative.empty()) {
        return base;
    }
    std::string out = base;
    if (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    if (relative.front() != '/') {
        out += '/';
    }
    out += relative;
    return out;
}

RouterGroup RouterGroup::Group(const std::string& relative, std::vector<HandlerFunc> handlers) {
    // Parent handlers come first, so a group's layers run before those of its subgroups and
    // routes.
    std::vector<HandlerFunc> all = handlers_;
    all.insert(all.end(), handlers.begin(), handlers.end());
    return RouterGroup(engine_, JoinPaths(prefix_, relative), std::move(all));
}

void RouterGroup::Handle(bh::verb method, const std::string& relative, HandlerFunc handler) {
    std::vector<HandlerFunc> all = handlers_;
    all.push_back(std::move(handler));
    engine_.AddRoute(method, JoinPaths(prefix_, relative), std::move(all));
}

void RouterGroup::GET(const std::string& relative, HandlerFunc handler) {
    Handle(bh::verb::get, relative, std::move(handler));
}

void RouterGroup::POST(const std::string& relative, HandlerFunc handler) {
    Handle(bh::verb::post, relative, std::move(handler));
}

void RouterGroup::Any(const std::string& relative, HandlerFunc handler) {
    // The handler is copied for each method rather than moved, since it is reused for every verb.
    for (auto m : kEveryMethod) {
        Handle(bh::string_to_verb(m), relative, handler);
    }
}

// codec_ is built from options_.signingKey, which only works because options_ is declared before
// codec_ and is therefore already moved in.
Engine::Engine(EngineOptions options) : options_(std::move(options)), codec_(options_.signingKey) {}

void Engine::Use(HandlerFunc layer) {
    globals_.push_back(std::move(layer));
    // Keeps the no-route chain in step with the globals, whichever of Use and NoRoute comes last.
    RebuildNoRoute();
}

RouterGroup Engine::Group(const std::string& prefix, std::vector<HandlerFunc> handlers) {
    return RouterGroup(*this, prefix, std::move(handlers));
}

// A route's chain is the global layers added so far followed by its own handlers, built once
// when it is added (layers are added before the routes).
void Engine::AddRoute(bh::verb method, const std::string& path, std::vector<HandlerFunc> handlers) {
    // Globals are copied now, so a layer added by a later Use never reaches this route.
    std::vector<HandlerFunc> chain = globals_;
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    auto& routes = routes_[std::string(bh::to_string(method))];
    size_t star = path.find('*');
    if (star != std::string::npos) {
        routes.catchAll.push_back(
            CatchAll{path.substr(0, star), path.substr(star + 1), std::move(chain)});
    } else {
        // Registering the same exact path twice replaces the earlier chain.
        routes.exact[path] = Route{std::move(chain)};
    }
}

void Engine::NoRoute(HandlerFunc handler) {
    noRoute_ = std::move(handler);
    RebuildNoRoute();
}

void Engine::RebuildNoRoute() {
    noRouteChain_ = globals_;
    if (noRoute_) {
        noRouteChain_.push_back(noRoute_);
    }
}

const Engine::MethodRoutes* Engine::RoutesFor(std::string_view method) const {
    // The std::less<> comparator lets a string_view key be looked up without building a
    // std::string.
    auto it = routes_.find(method);
    return it == routes_.end() ? nullptr : &it->second;
}

bool Engine::Matches(const MethodRoutes& routes, const std::string& path) const {
    if (routes.exact.count(path) != 0) {
        return true;
    }
    for (const auto& c : routes.catchAll) {
        if (path.compare(0, c.prefix.size(), c.prefix) == 0) {
            return true;
        }
    }
    return false;
}

void Engine::HandleRequest(Context& ctx) {
    if (!ctx.TargetValid()) {
        ctx.CloseConnection();
        ctx.Send(400, "text/plain; charset=utf-8", "400 Bad Request");
        return;
    }
    const std::string& path = ctx.Path();
    const std::vector<HandlerFunc>* chain = nullptr;
    std::map<std::string, std::string> params;
    const MethodRoutes* routes = RoutesFor(ctx.Method());
    if (routes != nullptr) {
        auto it = routes->exact.find(path);
        if (it != routes->exact.end()) {
            chain = &it->second.chain;
        } else {
            // Catch-alls are tried in registration order, and the first prefix that matches wins.
            for (const auto& c : routes->catchAll) {
                if (path.compare(0, c.prefix.size(), c.prefix) == 0) {
                    chain = &c.chain;
                    // The parameter keeps a leading "/": "/edge/a/b" gives "/a/b", and "/edge/"
                    // gives "/".
                    params[c.param] = "/" + path.substr(c.prefix.size());
                    break;
                }
            }
        }
        // "/" is never redirected. Otherwise the trailing slash is toggled ("/x/" becomes "/x")
        // and the query is carried over. Non-GET methods get 307, which keeps the method and body.
        if (chain == nullptr && path.size() > 1) {
            std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
            if (Matches(*routes, other)) {
                if (!ctx.RawQuery().empty()) {
                    other += "?" + std::string(ctx.RawQuery());
                }
                ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, other);
                return;
            }
        }
    }
    // Unknown methods and unmatched paths both run the globals plus the NoRoute handler.
    if (chain == nullptr) {
        chain = &noRouteChain_;
    }
    ctx.SetRoute(chain, std::move(params));
    ctx.Run();
    // A handler that wrote nothing gets an empty answer. If WriteHeaderNow fixed the status, that
    // status is used; otherwise 200.
    if (!ctx.Written() && !ctx.Detached() && !ctx.Suspended()) {
        ctx.Send(ctx.HeaderSent() ? ctx.PendingStatus() : 200, "", "");
    }
}

}  // namespace http
