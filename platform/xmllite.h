// XmlLite (CreateXmlReader, IXmlReader): the real SDK on Windows, our stand-in
// (platform/xmllite) elsewhere.
#ifndef KRVN_PLATFORM_XMLLITE_H_
#define KRVN_PLATFORM_XMLLITE_H_

#include "platform/objbase.h"

#ifdef _WIN32
#include <xmllite.h>
#else
#include "platform/xmllite/xmllite.h"
#endif

#endif  // KRVN_PLATFORM_XMLLITE_H_
