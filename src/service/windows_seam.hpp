#pragma once
// The seam that passes each call to Windows; defined in Windows builds only.
#include "service/win32_seam.hpp"

namespace quenvar::service {

// The process's one instance. It is never destroyed: Windows may call the
// control handler it holds until StartServiceCtrlDispatcherW has returned,
// and a thread may still use it while the process ends.
win32Seam& windowsSeam();

} // namespace quenvar::service
