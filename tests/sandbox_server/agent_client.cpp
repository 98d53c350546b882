/*
 * Carries a test's request to the sandbox server and brings the reply back as one plain Exchange.
 * A JSON body is written compactly, posted with the agent's headers, and the outcome is copied
 * into an Exchange whether or not a reply came. The other helpers build the bodies to send,
 * packing page text as gzip and then base64.
 */
#include "agent_client.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <zlib.h>

#include "collector/json.hpp"

namespace sandbox_test {

namespace {

constexpr std::string_view AGENT_VERSION = "1.1.0";

} // namespace

std::string Exchange::error_text() const
{
    // The type checks come before the read because a test may get a JSON array, or an error that
    // is not text; both give an empty string.
    if (json && json->is_object() && json->contains("error") && (*json)["error"].is_string())
        return (*json)["error"].get<std::string>();
    return {};
}

Exchange exchange_of(const httplib::Result& result)
{
    Exchange out;
    out.error = result.error();
    // Without a reply the status stays 0 and json stays unset, which the broken-connection tests
    // check.
    if (!result)
        return out;
    out.status = result->status;
    out.body = result->body;
    out.headers = result->headers;
    out.json = collector::parse_json(out.body);
    return out;
}

httplib::Headers agent_headers(const std::string& token)
{
    httplib::Headers headers = {{"Accept", "application/json"},
                                {"User-Agent", "ZelvanePromoCollector/" + std::string(AGENT_VERSION)},
                                {"X-Collector-Version", std::string(AGENT_VERSION)}};
    // An empty token sends no Authorization header at all, rather than a bearer with nothing after
    // it.
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    return headers;
}

AgentClient::AgentClient(const sandbox_server::SandboxServer& server, std::string token)
    : client_(server.origin()), token_(std::move(token))
{
    client_.set_connection_timeout(std::chrono::seconds(5));
    client_.set_read_timeout(std::chrono::seconds(10));
    client_.set_write_timeout(std::chrono::seconds(10));
}

Exchange AgentClient::post(const std::string& path, const Json& body)
{
    return post_bytes(path, collector::json_text(body, collector::JsonForm::compact), agent_headers(token_));
}

Exchange AgentClient::post_bytes(const std::string& path, const std::string& body, const httplib::Headers& headers,
                                 const std::string& content_type)
{
    return exchange_of(client_.Post(path, headers, body, content_type));
}

std::string gzip(std::string_view bytes)
{
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Frees the deflate state on each way out, the throw below included.
    std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, deflateEnd);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call is enough because deflateBound sized the output for the whole input.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    return out;
}

std::string base64(std::string_view bytes)
{
    // The extra byte is for the NUL that EVP_EncodeBlock writes: 4 input bytes need 8 characters,
    // so 9 are reserved and the resize keeps 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string pack(std::string_view text)
{
    return base64(gzip(text));
}

Json read_result(const std::string& url, std::string_view text)
{
    Json result;
    result["url"] = url;
    result["status"] = 200;
    result["gz"] = pack(text);
    return result;
}

Json failed_result(const std::string& url, int status, const std::string& error)
{
    Json result;
    result["url"] = url;
    result["status"] = status;
    result["error"] = error;
    return result;
}

Json pair_body(const std::string& code, const std::string& label)
{
    Json body;
    body["code"] = code;
    body["label"] = label;
    return body;
}

} // namespace sandbox_test
