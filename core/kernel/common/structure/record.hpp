// Declaring that a type is an option record. A record's header says
//   OSTREL_RECORD(RawCors);
// next to the type (in the type's namespace); one source file describes its
// fields once with OSTREL_DESCRIBE (structure.hpp). That one description
// serves YAML reading, the option decoder and JSON writing.
#pragma once

namespace ostrel::structure {
class RecordDesc;
}  // namespace ostrel::structure

#define OSTREL_RECORD(T) const ::ostrel::structure::RecordDesc& DescribeRecord(const T*)
