/*
 * Keeps settings as strings in one QSettings object behind the prefs::Store interface. Get, set
 * and remove all take the same mutex, and the two that change something sync before they release
 * it.
 */
#include "app/qt/settings_store.hpp"

#include <QSettings>
#include <QString>
#include <mutex>

namespace ombix::app::ui {

namespace {

class IniStore final : public prefs::Store {
public:
    IniStore() : settings_(QSettings::IniFormat, QSettings::UserScope, "Ombix", "Ombix") {}

    std::optional<std::string> get(std::string_view key) override {
        std::lock_guard g(lock_);
        QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
        // Asked first because value() of an absent key turns into an empty string, which would
        // look the same as a stored empty one.
        if (!settings_.contains(k)) return std::nullopt;
        return settings_.value(k).toString().toStdString();
    }

    void set(std::string_view key, std::string value) override {
        std::lock_guard g(lock_);
        settings_.setValue(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                           QString::fromStdString(value));
        // Still under the lock, so another thread's call cannot come between the change and its
        // sync.
        settings_.sync();
    }

    void remove(std::string_view key) override {
        std::lock_guard g(lock_);
        settings_.remove(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
        settings_.sync();
    }

private:
    std::mutex lock_;  // one QSettings object, used from any thread
    QSettings settings_;
};

}  // namespace

std::shared_ptr<prefs::Store> make_settings_store() { return std::make_shared<IniStore>(); }

}  // namespace ombix::app::ui
