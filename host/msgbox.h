// Answering the module's real message boxes (Windows): a hook on the host's
// thread closes each box with the user's scripted answer. Elsewhere the
// module's MessageBoxA reaches MdMessageBox instead, and this does nothing.
#pragma once

namespace xlhost {

void answer_message_boxes(bool on);

} // namespace xlhost
