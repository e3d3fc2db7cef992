// Intelligent connect: Connect and Render through the filters the mapper has registered.
#include "platform/dshow/runtime/graph.h"

namespace krvn::dshow {

namespace {

// Depth of intermediate filters tried by intelligent connect.
constexpr int kMaxConnectDepth = 4;

// The output pin's types as major/minor pairs for the mapper.
std::vector<GUID> TypesOf(IPin* pin) {
  // Each media type adds two entries, major then minor, so three types give six GUIDs. If the pin
  // can't enumerate its types, the list stays empty, and Candidates then passes a count of zero,
  // which matches an input pin of any type.
  std::vector<GUID> types;
  ComPtr<IEnumMediaTypes> typeEnum;
  if (FAILED(pin->EnumMediaTypes(typeEnum.Put())) || !typeEnum) return types;
  AM_MEDIA_TYPE* type = nullptr;
  while (typeEnum->Next(1, &type, nullptr) == S_OK) {
    types.push_back(type->majortype);
    types.push_back(type->subtype);
    DeleteMediaType(type);
  }
  return types;
}

}  // namespace

// The graph lock is held for the whole search, so filters tried and removed on the way are not
// mixed with another thread's locked changes.
STDMETHODIMP CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
  if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  return ConnectVia(ppinOut, ppinIn, 0);
}

STDMETHODIMP CFilterGraph::Render(IPin* ppinOut) {
  if (ppinOut == nullptr) return E_POINTER;
  krvn::LockGuard lock(m_lock);
  PIN_DIRECTION dir;
  if (FAILED(ppinOut->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
    return VFW_E_INVALID_DIRECTION;
  }
  if (IsConnected(ppinOut)) return VFW_E_ALREADY_CONNECTED;
  return RenderVia(ppinOut, 0);
}

// Creates a registered filter and adds it under its registered name; referenced.
IBaseFilter* CFilterGraph::AddRegistered(const RegisteredFilter& registered) {
  // If creation or AddFilter fails, the ComPtr drops the new filter and the caller gets null.
  // Otherwise Detach hands over the reference, which both callers take with Adopt.
  ComPtr<IBaseFilter> filter;
  if (FAILED(CoCreateInstance(registered.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              filter.PutVoid())) ||
      FAILED(AddFilter(filter.Get(), registered.name.c_str()))) {
    return nullptr;
  }
  return filter.Detach();
}

// The minimum merit is one above MERIT_DO_NOT_USE, so filters registered at that merit or below
// are not tried automatically. ConnectVia asks for an output pin because it has to go on from the
// candidate. RenderVia does not, since a renderer may have none.
std::vector<RegisteredFilter> CFilterGraph::Candidates(IPin* out, bool needOutput) {
  std::vector<GUID> types = TypesOf(out);
  std::vector<RegisteredFilter> candidates;
  MatchFilters(FALSE, MERIT_DO_NOT_USE + 1, TRUE, static_cast<DWORD>(types.size() / 2),
               types.empty() ? nullptr : types.data(), FALSE, needOutput ? TRUE : FALSE, 0, nullptr,
               &candidates);
  return candidates;
}

// Tries a direct connection first, then puts one candidate between the pins and recurses from its
// outputs with depth + 1. Candidates are added at depths 0 to 3 and depth 4 only connects
// directly, so a chain holds at most four intermediate filters.
HRESULT CFilterGraph::ConnectVia(IPin* out, IPin* in, int depth) {
  HRESULT hr = ConnectDirect(out, in, nullptr);
  // Wrong direction and a pin outside the graph are returned at once, as no filter in between
  // could cure them.
  if (SUCCEEDED(hr) || hr == VFW_E_INVALID_DIRECTION || hr == VFW_E_NOT_IN_GRAPH ||
      depth >= kMaxConnectDepth) {
    return hr;
  }
  for (const RegisteredFilter& candidate : Candidates(out, true)) {
    const auto filter = ComPtr<IBaseFilter>::Adopt(AddRegistered(candidate));
    if (!filter) continue;
    bool done = false;
    for (const auto& pin : PinsOf(filter.Get(), PINDIR_INPUT)) {
      // Once done is set, the remaining pins of both loops are passed over without leaving the
      // loops.
      if (done || FAILED(ConnectDirect(out, pin.Get(), nullptr))) continue;
      for (const auto& next : PinsOf(filter.Get(), PINDIR_OUTPUT)) {
        if (!done && SUCCEEDED(ConnectVia(next.Get(), in, depth + 1))) done = true;
      }
      // Both ends have to be disconnected, as each pin keeps its own half of the connection.
      // Otherwise out would still be taken when the next input pin or candidate is tried.
      if (!done) out->Disconnect(), pin->Disconnect();
    }
    if (done) return S_OK;
    RemoveFilter(filter.Get());
  }
  return VFW_E_CANNOT_CONNECT;
}

// Renders every output pin of a filter; S_OK when all are rendered, VFW_S_PARTIAL_RENDER when
// some are, VFW_E_CANNOT_RENDER when none is.
HRESULT CFilterGraph::RenderOutputs(IBaseFilter* filter, int depth) {
  // A filter without output pins gives 0 == 0 and so S_OK, which is how the recursion ends at a
  // renderer. Pins that are already connected count as rendered.
  const auto outputs = PinsOf(filter, PINDIR_OUTPUT);
  size_t rendered = 0;
  for (const auto& pin : outputs) {
    if (IsConnected(pin.Get()) || SUCCEEDED(RenderVia(pin.Get(), depth + 1))) ++rendered;
  }
  if (rendered == outputs.size()) return S_OK;
  return rendered > 0 ? VFW_S_PARTIAL_RENDER : VFW_E_CANNOT_RENDER;
}

// Connects out to one filter and lets RenderOutputs carry on from there, which calls back here
// with depth + 1. Filters present in the graph are preferred to new ones from the registry.
HRESULT CFilterGraph::RenderVia(IPin* out, int depth) {
  if (depth > kMaxConnectDepth) return VFW_E_CANNOT_RENDER;
  // Filters already in the graph with a free input pin come first.
  std::vector<IBaseFilter*> present;
  for (const Entry& entry : m_filters) present.push_back(entry.filter);
  const ComPtr<IBaseFilter> owner = OwnerOf(out);
  for (IBaseFilter* filter : present) {
    // The pin's own filter is skipped, so its output can't be looped back into its input.
    if (filter == owner.Get()) continue;
    bool connected = false;
    for (const auto& pin : PinsOf(filter, PINDIR_INPUT)) {
      if (connected || IsConnected(pin.Get())) continue;
      connected = SUCCEEDED(ConnectDirect(out, pin.Get(), nullptr));
    }
    if (connected) {
      const HRESULT hr = RenderOutputs(filter, depth);
      // The connection to a filter that was already there is kept even if nothing after it
      // renders, so the result is partial success, not failure.
      return hr == VFW_E_CANNOT_RENDER ? VFW_S_PARTIAL_RENDER : hr;
    }
  }
  for (const RegisteredFilter& candidate : Candidates(out, false)) {
    const auto filter = ComPtr<IBaseFilter>::Adopt(AddRegistered(candidate));
    if (!filter) continue;
    bool connected = false;
    for (const auto& pin : PinsOf(filter.Get(), PINDIR_INPUT)) {
      if (!connected) connected = SUCCEEDED(ConnectDirect(out, pin.Get(), nullptr));
    }
    if (connected) {
      const HRESULT hr = RenderOutputs(filter.Get(), depth);
      // VFW_S_PARTIAL_RENDER is a success code, so a candidate that renders only some of its
      // outputs is kept. One that renders none is removed and the next in merit order is tried.
      if (SUCCEEDED(hr)) return hr;
    }
    RemoveFilter(filter.Get());
  }
  return VFW_E_CANNOT_RENDER;
}

}  // namespace krvn::dshow
