#pragma once
// RequestRecords: the request records the stream client's parts fill with the protocol's
// encoders.
#include <cstdint>

#include "protocol/wire/UDPStruct.h"

namespace ds {

// A request record of the type; the type's encoder fills its data.
inline TRequest RequestOf(TRequestType type) {
  TRequest request;
  request.ReqType = type;
  return request;
}

// A request whose data is one int32: a drive index, a drive instance or a percentage.
inline TRequest I32Request(TRequestType type, int32_t value) {
  TRequest request = RequestOf(type);
  EncodeI32Request(value, request);
  return request;
}

}  // namespace ds
