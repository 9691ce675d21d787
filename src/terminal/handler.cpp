/*
 * Serves the browser terminal's WebSocket. ShellWs reads the login message and the terminal size
 * from the query and refuses a missing IP address or password before upgrading. It then dials SSH,
 * opens a terminal of cols by rows, and hands the WebSocket over to Connect. Each failure after
 * the upgrade ends by dropping the browser's connection without a close frame; only a dial failure
 * is reported to the browser first.
 */
#include "terminal/handler.hpp"

#include <boost/asio/buffer.hpp>

#include "api/envelope.hpp"
#include "common/text.hpp"
#include "terminal/ssh_client.hpp"

namespace terminal {

namespace {

// Drops the browser's connection without a close frame.
void DropConnection(http::WebSocketConnection& ws) {
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(*ws.ws);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

uint32_t TerminalSize(std::string_view text) {
    long long value = 0;
    if (!common::ParseInt64(text, value)) {
        value = 0;
    }
    // The double cast keeps the low 32 bits of the signed value: "-1" gives 4294967295,
    // "4294967296" gives 0, and text that does not parse gives 0.
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

void ShellWs(http::Context& ctx) {
    const std::string msg = ctx.QueryOpt("msg").value_or("");
    const uint32_t cols = TerminalSize(ctx.QueryOpt("cols").value_or("150"));
    const uint32_t rows = TerminalSize(ctx.QueryOpt("rows").value_or("35"));

    auto client = DecodedMsgToSSHClient(msg);
    if (!client.ok()) {
        api::RecordError(ctx, client.error());
        return;
    }
    // Checked before the upgrade, so no WebSocket is opened for a login that cannot work.
    if (client->IpAddress.empty() || client->Password.empty()) {
        api::RecordError(ctx, api::ApiError{400, "IP地址或密码不能为空"});
        return;
    }
    auto ws = ctx.UpgradeWebSocket();
    if (!ws.ok()) {
        api::RecordError(ctx, ws.error());
        return;
    }
    // The request thread owns the WebSocket until Connect: plain blocking calls are safe here.
    if (auto dialed = client->GenerateClient(); !dialed.ok()) {
        boost::system::error_code ignored;
        ws.value()->ws->text(true);
        // The dial error goes to the browser as one text message. A failed write is ignored
        // because the connection is dropped right after.
        ws.value()->ws->write(boost::asio::buffer(dialed.error()), ignored);
        DropConnection(*ws.value());
        return;
    }
    if (auto opened = client->RequestTerminal(cols, rows); !opened.ok()) {
        LogLine(opened.error());
        DropConnection(*ws.value());
        // The SSH session was dialled here, so it is closed along with the browser's connection.
        client->Close();
        return;
    }
    // The WebSocket has moved into Connect, so a failure here is only logged and nothing is
    // dropped.
    if (auto bridged = client->Connect(std::move(ws.value())); !bridged.ok()) {
        LogLine(bridged.error());
    }
}

}  // namespace terminal
