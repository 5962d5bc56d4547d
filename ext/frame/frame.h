// The module frame: everything the package's extension modules do the same way at the interpreter boundary.
//
// Frozen texts. The docstrings, exception messages, log lines and texts inside results that callers see are kept
// word for word: callers and their tools compare them, including those that read oddly or no longer describe the
// code (a docstring that speaks of atomic operations where the class takes a lock, an import line that promises a
// speed-up). A comment that begins "Frozen text" marks one of them, the text on the comment's line or in the
// statement or entry right below it; "Frozen texts" marks every text of the table, block or function below it. The
// comment says why where the text reads oddly. Leave a frozen text as it is, even to mend its wording or its
// spelling; an unmarked text is the package's own and may be improved. Names (of modules, classes, functions,
// parameters, attributes and dict keys) are fixed in any case and carry no mark.
#pragma once

#include "frame/binding.h"
#include "frame/classes.h"
#include "frame/function.h"
#include "frame/host.h"
#include "frame/kinds.h"
#include "frame/lock.h"
#include "frame/module.h"
#include "frame/numbers.h"
#include "frame/ref.h"
#include "frame/threads.h"
#include "frame/values.h"
#include "frame/watch.h"
