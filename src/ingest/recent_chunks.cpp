#include "ingest/recent_chunks.h"

#include <openssl/evp.h>

#include <cstring>

namespace ingest {

RecentChunks::RecentChunks(std::chrono::seconds keep, size_t maxKeys) : keep_(keep), maxKeys_(maxKeys) {}

size_t RecentChunks::HashOf::operator()(const Hash& h) const {
    size_t v = 0;
    std::memcpy(&v, h.data(), sizeof(v));
    return v;
}

RecentChunks::Hash RecentChunks::HashLocked(const ChunkKey& key) const {
    const auto gen = generation_.find(key.volume);
    // Lengths first, so that no two keys give the same text.
    std::string text;
    text.reserve(key.volume.size() + key.digest.size() + 64);
    text += std::to_string(key.volume.size()) + ':' + key.volume;
    text += ':' + std::to_string(key.runID) + ':' + std::to_string(key.chunkNo);
    text += ':' + std::to_string(gen == generation_.end() ? 0 : gen->second);
    text += ':' + key.digest;
    text += ':' + std::to_string(static_cast<int>(key.route));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr);
    Hash h{};
    std::memcpy(h.data(), md, h.size());
    return h;
}

void RecentChunks::ExpireLocked(Clock::time_point now) {
    while (!byAge_.empty() && (byAge_.size() > maxKeys_ || now - byAge_.front().first >= keep_)) {
        keys_.erase(byAge_.front().second);
        byAge_.pop_front();
    }
}

RecentChunks::Claimed RecentChunks::Claim(const ChunkKey& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    ExpireLocked(now);
    const Hash h = HashLocked(key);
    const auto [it, added] = keys_.try_emplace(h, false);
    if (!added) return it->second ? Claimed::Taken : Claimed::Claimed;
    byAge_.emplace_back(now, h);
    ExpireLocked(now);
    return Claimed::New;
}

void RecentChunks::Taken(const ChunkKey& key) {
    std::lock_guard lock(mu_);
    if (const auto it = keys_.find(HashLocked(key)); it != keys_.end()) it->second = true;
}

void RecentChunks::Release(const ChunkKey& key) {
    std::lock_guard lock(mu_);
    // Its place in byAge_ stays and only erases what is no longer there, or a later claim of the
    // same key early: that one then goes a little sooner than its window.
    keys_.erase(HashLocked(key));
}

void RecentChunks::Remember(const ChunkKey& key, std::chrono::seconds age, Clock::time_point now) {
    if (age >= keep_) return;
    std::lock_guard lock(mu_);
    const Hash h = HashLocked(key);
    if (!keys_.try_emplace(h, true).second) return;
    // Loaded oldest first, so the list stays in order of age.
    byAge_.emplace_back(now - age, h);
    ExpireLocked(now);
}

void RecentChunks::ForgetVolume(std::string_view volume) {
    std::lock_guard lock(mu_);
    ++generation_[std::string(volume)];
}

size_t RecentChunks::Size() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

}  // namespace ingest
