-- QVCommon: the suite's common database.
-- SQLite form: currency codes are CHAR(3) COLLATE RTRIM (trailing blanks do not
-- count in comparisons), amounts and rates REAL (stored as doubles), dates ISO text
-- 'YYYY-MM-DD HH:MM:SS.SSS' (they compare as text), flags SMALLINT 0/1.

-- Currencies. Exactly one row carries EURO = 1 and one HOMECURRENCY = 1.
CREATE TABLE CURRENCY (
  CURRENCYCODE      CHAR(3) COLLATE RTRIM NOT NULL PRIMARY KEY,
  DESCRIPTION       VARCHAR(50),
  SYMBOL            VARCHAR(5),
  EURO              SMALLINT NOT NULL DEFAULT 0,
  EPC               SMALLINT NOT NULL DEFAULT 0,
  HOMECURRENCY      SMALLINT NOT NULL DEFAULT 0
);

-- Exchange rates. A row is valid from EFFECTIVEDATE until EXPIRYDATE (exclusive;
-- NULL: open-ended). The conversion factor of a currency is
-- EUROSALESRATE * RATEFACTOR; HOMESALESRATE is relative to the home currency.
CREATE TABLE CURRENCYRATE (
  CURRENCYRATEID    INTEGER PRIMARY KEY,
  CURRENCYCODE      CHAR(3) COLLATE RTRIM NOT NULL,
  EUROSALESRATE     REAL,
  RATEFACTOR        REAL DEFAULT 1,
  HOMESALESRATE     REAL,
  EFFECTIVEDATE     DATETIME NOT NULL,
  EXPIRYDATE        DATETIME
);
CREATE INDEX CURRENCYRATE_CURRENCYCODE ON CURRENCYRATE (CURRENCYCODE);

-- Business partners (customers and suppliers) and the currency they trade in.
CREATE TABLE BUSINESSPARTNER (
  BUSINESSPARTNERID INTEGER PRIMARY KEY,
  NAME              VARCHAR(100) NOT NULL DEFAULT '',
  CURRENCYCODE      CHAR(3) COLLATE RTRIM,
  EXTERNALID        VARCHAR(50)
);

-- Offices. Members' spend limits are held in the currency of the office of
-- OFFICETYPE 1 that administers them (matched by OFFICEDESCRIPTION).
CREATE TABLE OFFICE (
  OFFICEID          INTEGER PRIMARY KEY,
  OFFICEDESCRIPTION VARCHAR(100) NOT NULL,
  OFFICETYPE        INTEGER NOT NULL DEFAULT 0,
  CURRENCYCODE      CHAR(3) COLLATE RTRIM,
  BUSINESSPARTNERID INTEGER
);

PRAGMA user_version = 1;
