// Creates one test component in a fresh process, as a client program of the kit
// would, and reports what it got on standard output:
//   qvcomhelper progid|clsid NAME
// prints "name=<class> context=<none|plain|transaction>" (exit 0) or
// "error=<hex number> description=<text>" (exit 2).
#include <iostream>
#include <string>

#include "qv/com.h"
#include "qv/mts.h"
#include "testcomponent.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvcomhelper progid|clsid NAME\n";
    return 1;
  }
  const std::string how = argv[1];
  try {
    qv::ObjectPtr obj = how == "clsid" ? qv::com::CreateObjectByClsid(argv[2]) : qv::com::CreateObject(argv[2]);
    auto worker = qv::com::QueryInterface<qvtest::IWorker>(obj);
    std::string context = "none";
    worker->Run([&] {
      if (auto ctx = qv::mts::GetObjectContext()) context = ctx->IsInTransaction() ? "transaction" : "plain";
    });
    std::cout << "name=" << worker->Name() << " context=" << context << "\n";
    return 0;
  } catch (const qv::ComError& e) {
    std::cout << "error=" << qv::HexNumber(e.number()) << " description=" << e.description() << "\n";
    return 2;
  }
}
