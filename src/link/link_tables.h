#pragma once
// What the link keeps from the generator's data packets between exchanges: the
// configuration tables read at start-up (auxiliary and AEC setup from packets 6 and 8,
// the dose-rate curve from packet 12), and the pending tube backup or restore that the
// next Tube Select transfer carries out.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestro {

// The tables, read and written only through with(): one lock keeps them together.
class ConfigTables {
public:
    struct Values {
        std::vector<std::uint32_t> doseRate;             // 12 points from packet 12
        std::vector<std::uint32_t> auxiliaryEnabled;     // per receptor (packet 6)
        std::vector<std::uint32_t> auxiliaryAecChannel;  // per receptor (packet 6)
        std::vector<std::uint32_t> aecFilmSpeed;         // per AEC setup (packet 8)
        std::vector<std::uint32_t> aecField;             // per AEC setup (packet 8)
    };

    // Runs f(Values&) under the tables' lock and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::forward<F>(f)(m_values);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::forward<F>(f)(static_cast<const Values&>(m_values));
    }

private:
    mutable std::mutex m_lock;
    Values m_values;
};

// The backup or restore of a tube record asked for by the host (IO_SetBackupMode,
// IO_SetRestoreMode) or by an import/export run. Set under the link's packet-operation
// lock; a Tube Select transfer takes the request it finds (one-shot).
class TubeBackup {
public:
    void setBackupMode(int mode) { m_backup = mode; }
    void setRestoreMode(int mode) { m_restore = mode; }
    int backupMode() const { return m_backup.load(); }
    int restoreMode() const { return m_restore.load(); }
    // true when a request was armed; it is disarmed either way.
    bool takeBackup() { return m_backup.exchange(0) != 0; }
    bool takeRestore() { return m_restore.exchange(0) != 0; }

    // The backup file (one record per tube).
    void setPath(std::string path) { m_path = std::move(path); }
    const std::string& path() const { return m_path; }

private:
    std::atomic<std::int32_t> m_backup{0};
    std::atomic<std::int32_t> m_restore{0};
    std::string m_path;
};

}  // namespace kestro
