#pragma once

#include "vantor/ManifestSignature.h"
#include "vantor/Release.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarnex::net {
class NetQueue;
}
class Settings;

// Why the update service could not be reached at all, when that is why the product manifest
// did not arrive; None when it arrived or failed otherwise (an HTTP error, an answer too
// large or not valid, a refused signature).
enum class ServiceUnreachable { None, NoNetwork, AddressNotFound, ConnectionFailed, NoAnswer };

// How long the product manifest may take before the caller is told that it still waits.
inline constexpr std::chrono::milliseconds productManifestSlowDelay{2000};

// The URL of the channel's product manifest: the build's own for "release", else that
// channel's (vantor::getManifestUrlForChannel).
std::string productManifestUrl(const std::string& buildUrl, const std::string& channel);

struct FetchedProductManifest {
    // The manifest read, when it arrived, was accepted and could be read.
    std::optional<vantor::product> product;
    // Its signed statement, when the build verifies product manifests.
    std::optional<vantor::SignedStatement> statement;
    ServiceUnreachable unreachable = ServiceUnreachable::None;
};

// Fetches the product manifest at `url` within the run's limits (size, time). With trusted
// keys built in it also fetches "<url>.sig", accepts only what those keys signed for
// `channel` with a sequence not below the one last accepted for that URL, and keeps the new
// sequence in the work directory. Blocks until done; `whileWaiting`, when given, is called
// once, on this thread, when the manifest has not arrived after productManifestSlowDelay.
// Every failure is logged and reported; the result then holds no product.
FetchedProductManifest fetchProductManifest(tarnex::net::NetQueue& queue, const Settings& settings,
                                            const std::string& url, const std::string& channel,
                                            const std::function<void()>& whileWaiting);
