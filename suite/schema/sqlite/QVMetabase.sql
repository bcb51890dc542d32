-- QVMetabase: the record of what was installed where (SQLite form).

-- One row per installed file and machine: OBJECT is the file's target path below
-- the main installation folder in Windows form (QV11\Q-Vendo\default.asp),
-- CHECKSUM its checksum text when it was installed. Several rows may name the
-- same file.
CREATE TABLE OBJECT (
  OBJECTID              INTEGER PRIMARY KEY,
  MACHINE               VARCHAR(255) NOT NULL,
  SERVER                VARCHAR(50) NOT NULL,
  OBJECT                VARCHAR(400) NOT NULL,
  CHECKSUM              VARCHAR(20),
  INSTALLDATE           DATETIME
);
CREATE INDEX OBJECT_LOOKUP ON OBJECT (MACHINE, SERVER, OBJECT);

PRAGMA user_version = 1;
