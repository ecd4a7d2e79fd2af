/*
 * Keeps at most one named mutex per object: tryAcquire() stores it only once it is held, so a set
 * handle_ means ownership.
 */
#include "shell/globalinstancemutex.h"

#include <platform/namedmutex.h>

namespace QVelto {

namespace {
const char kMutexName[] = "ivelto_global_mtext";
}

GlobalInstanceMutex::GlobalInstanceMutex() = default;

GlobalInstanceMutex::~GlobalInstanceMutex()
{
    // Destruction gives the mutex back as well; release() does nothing when none is held.
    release();
}

bool GlobalInstanceMutex::tryAcquire()
{
    if (handle_)
        return false;
    auto mutex = std::make_unique<VeltoPlatform::NamedMutex>(QString::fromLatin1(kMutexName));
    if (!mutex->tryAcquire())
        return false;
    handle_ = std::move(mutex);
    return true;
}

void GlobalInstanceMutex::release()
{
    if (handle_) {
        handle_->release();
        handle_.reset();
    }
}

} // namespace QVelto
