-- QVendo: the sales module's database (SQLite form, see QVCommon.sql).

-- List prices of products, valid from EFFECTIVEDATE until EXPIRYDATE (exclusive;
-- NULL: open-ended).
CREATE TABLE PRODUCTPRICE (
  PRODUCTPRICEID        INTEGER PRIMARY KEY,
  PRODUCTID             INTEGER,
  CURRENCYCODE          CHAR(3) COLLATE RTRIM NOT NULL,
  PRICE                 REAL,
  DISCOUNTAMOUNT        REAL,
  EFFECTIVEDATE         DATETIME NOT NULL,
  EXPIRYDATE            DATETIME
);

-- Freight costs, held in the home currency.
CREATE TABLE FREIGHTPRICE (
  FREIGHTPRICEID        INTEGER PRIMARY KEY,
  DESCRIPTION           VARCHAR(100),
  DELIVERYFREIGHTCOST   REAL,
  ITEMFREIGHTCOST       REAL
);

-- Additional freight cost per product, held in the home currency.
CREATE TABLE FREIGHTPRODUCT (
  FREIGHTPRODUCTID      INTEGER PRIMARY KEY,
  PRODUCTID             INTEGER,
  ADDITIONALCOST        REAL
);

-- Prices agreed with one business partner (BUSINESSPARTNER of QVCommon).
CREATE TABLE CUSTOMERPRICE (
  CUSTOMERPRICEID       INTEGER PRIMARY KEY,
  BUSINESSPARTNERID     INTEGER NOT NULL,
  PRODUCTID             INTEGER,
  CURRENCYCODE          CHAR(3) COLLATE RTRIM NOT NULL,
  PRICE                 REAL,
  DISCOUNTAMOUNT        REAL,
  EFFECTIVEDATE         DATETIME NOT NULL,
  EXPIRYDATE            DATETIME
);

PRAGMA user_version = 1;
