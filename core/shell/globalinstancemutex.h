#pragma once

#include "qvelto_global.h"

#include <memory>

namespace VeltoPlatform {
class NamedMutex;
}

namespace QVelto {

// The process-wide guard against a second running copy: the named mutex
// "ivelto_global_mtext", held from start-up until the application object is done.
class QVELTO_EXPORT GlobalInstanceMutex
{
public:
    GlobalInstanceMutex();
    ~GlobalInstanceMutex();
    GlobalInstanceMutex(const GlobalInstanceMutex &) = delete;
    GlobalInstanceMutex &operator=(const GlobalInstanceMutex &) = delete;

    // True when this process now holds the mutex; false when it is held already (by this
    // object or another process) or cannot be created.
    bool tryAcquire();
    void release();

private:
    std::unique_ptr<VeltoPlatform::NamedMutex> handle_;
};

} // namespace QVelto
