// Entries that stand in for the entries of a function table kept in an object: called with the
// object as the first argument, they call the kept table's entry with the object's stored
// handle in its place and every further argument unchanged and in order.
#pragma once

#include "win32/win32.h"

namespace tdn {

// TableForwarder<&Object::Table, &Object::Handle, &TableType::Entry, decltype(TableType::Entry)>::Call
template <auto Table, auto Handle, auto Entry, typename Fn>
struct TableForwarder;

template <typename O, typename T, T O::*Table, typename H, H O::*Handle, auto Entry, typename R, typename... A>
struct TableForwarder<Table, Handle, Entry, R(APIENTRY*)(HANDLE, A...)> {
    static R APIENTRY Call(HANDLE self, A... args) {
        O* object = static_cast<O*>(self);
        return ((object->*Table).*Entry)(object->*Handle, args...);
    }
};

}  // namespace tdn
