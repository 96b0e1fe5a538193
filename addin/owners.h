// Objects that live in a context. Destroying a context destroys them in the
// driver; their wrappers must then leave the tables without a driver call,
// for the driver would be handed handles it has already freed.
#pragma once

namespace cu {
class Ctx;
}

namespace addin {

class Buffer;

// The object belongs to the context made current by the last cuCtx.
template <class T>
void owned_by_current(T* object);

// Once: contexts the tables release take their objects with them.
void track_contexts();

} // namespace addin
